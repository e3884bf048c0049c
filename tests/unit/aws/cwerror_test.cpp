/*
 * Checks how CloudWatch errors are worded, reduced to a short code and reported without
 * repetition. The code is the AWS error code where there is one, otherwise the text before the
 * first colon. The tracker compares those codes, not the full texts, to decide whether a problem
 * is new.
 */
#include "aws/cwerror.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "base/clock.h"

namespace zi::aws {
namespace {

base::Error Coded(std::string text, std::string code) {
  return base::Error(std::move(text), base::ErrorKind::kServer, 400).WithCode(std::move(code));
}

TEST(ErrCWListMetrics, TextNamesThePageAfterTheFirst) {
  const base::Error inner = Coded("Rate exceeded", "Throttling");
  EXPECT_EQ(ErrCWListMetrics(inner, 1).message(),
            "unable to read cloudwatch metrics: Rate exceeded");
  EXPECT_EQ(ErrCWListMetrics(inner, 3).message(),
            "unable to read cloudwatch metrics, page 3: Rate exceeded");
}

TEST(GetCwPseudoErrCode, CodesEachKindOfError) {
  struct Case {
    const char* what;
    base::Error err;
    std::string want;
  };
  // The wrapped rows show that the code comes from the inner error: "dial tcp: connection refused"
  // gives "dial tcp", not the "unable to read cloudwatch metrics" prefix added around it.
  const Case cases[] = {
      {"AWS error", Coded("User is not authorized", "AccessDenied"), "AccessDenied"},
      {"listing error wrapping an AWS error", ErrCWListMetrics(Coded("slow down", "Throttling"), 2),
       "Throttling"},
      {"listing error wrapping a plain error",
       ErrCWListMetrics(base::Error("dial tcp: connection refused"), 1), "dial tcp"},
      {"plain error", base::Error("no credentials: chain exhausted"), "no credentials"},
      {"plain error without colon", base::Error("timeout"), "timeout"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(GetCwPseudoErrCode(c.err), c.want);
  }
}

TEST(GetCodedError, WrapsWithThePseudoCode) {
  // A null pointer means no error, so nothing is returned to wrap.
  EXPECT_FALSE(GetCodedError(nullptr).has_value());

  const base::Error plain("open session: no region");
  auto coded = GetCodedError(&plain);
  ASSERT_TRUE(coded.has_value());
  EXPECT_EQ(coded->code(), "open session");
  EXPECT_EQ(coded->message(), "open session: no region");

  // A text starting with ':' has no code; the error is still reported.
  const base::Error odd(": strange");
  auto kept = GetCodedError(&odd);
  ASSERT_TRUE(kept.has_value());
  EXPECT_EQ(kept->message(), ": strange");
  EXPECT_EQ(kept->code(), "");
}

TEST(CurrentErrorCoding, SameCodeWarnsOnceUntilSuccess) {
  base::FakeClock clock;
  // Declared before the tracker because the callback holds a reference to it. The test never
  // advances the clock, so elapsed time cannot explain a second warning.
  std::vector<std::string> warnings;
  log::CurrentError tracker(
      clock, std::chrono::hours(1), false, "",
      [&](std::string_view s) { warnings.emplace_back(s); }, nullptr);
  // Two texts with one AWS code are one problem.
  const base::Error a = Coded("Rate exceeded (1)", "Throttling");
  const base::Error b = Coded("Rate exceeded (2)", "Throttling");
  UpdateCurrentError(tracker, &a);
  UpdateCurrentError(tracker, &b);
  // The first text is kept; the second shares the code Throttling and adds nothing.
  EXPECT_EQ(warnings, std::vector<std::string>{"Rate exceeded (1)"});
  // Null reports success and clears the stored code, so the same error warns again afterwards.
  UpdateCurrentError(tracker, nullptr);
  EXPECT_EQ(tracker.last_err_code(), "");
  UpdateCurrentError(tracker, &b);
  EXPECT_EQ(warnings.size(), 2u);

  // Set records without logging.
  const base::Error c("open session: boom");
  SetCurrentError(tracker, &c);
  EXPECT_EQ(tracker.last_err_code(), "open session");
  // The code has changed to "open session", yet the count stays at 2.
  EXPECT_EQ(warnings.size(), 2u);
}

}  // namespace
}  // namespace zi::aws
