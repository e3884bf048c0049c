#include "log/logerr.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

// Outside zi::log::logerr (whose frames the reporter skips as its own) and with
// external linkage (so that the frames can name them).
namespace zi_logerr_test {

__attribute__((noinline)) void Inner(zi::log::logerr::ErrorState* es, const zi::base::Error& err) {
  es->Update(err);
  asm volatile("" ::: "memory");  // keeps this frame (no tail call)
}

__attribute__((noinline)) void Outer(zi::log::logerr::ErrorState* es, const zi::base::Error& err) {
  Inner(es, err);
  asm volatile("" ::: "memory");
}

}  // namespace zi_logerr_test

namespace zi::log::logerr {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;

base::Error SqlError(int64_t number, std::string text) {
  return base::Error(std::move(text), base::ErrorKind::kServer, number);
}

class LogerrTest : public ::testing::Test {
 protected:
  std::unique_ptr<ErrorState> Make(std::string prefix, std::vector<Option> extra = {}) {
    std::vector<Option> opts = {
        WithUptime([this] { return now_.load(); }),
        WithDebugLogger([this](std::string_view s) { debug_.emplace_back(s); })};
    opts.insert(opts.end(), extra.begin(), extra.end());
    return ErrorState::New(
        std::move(prefix), [this](std::string_view s) { warn_.emplace_back(s); }, opts);
  }
  std::atomic<uint32_t> now_{1};
  std::vector<std::string> warn_;
  std::vector<std::string> debug_;
};

TEST_F(LogerrTest, SameErrorWarnsOncePerMinute) {
  auto es = Make("getVars error", {WithDigestor(DigestorCode), WithMaxFramesToLog(0)});
  now_ = 5;
  for (int i = 0; i < 3; ++i) es->Update(SqlError(208, "Invalid object name 'x'."));
  EXPECT_THAT(warn_, ElementsAre("getVars error (208): Invalid object name 'x'."));
  EXPECT_EQ(debug_.size(), 2u);
  now_ = 64;  // 59 s after the warning
  es->Update(SqlError(208, "Invalid object name 'x'."));
  EXPECT_EQ(warn_.size(), 1u);
  now_ = 65;  // 60 s after the warning
  es->Update(SqlError(208, "Invalid object name 'y'."));
  EXPECT_THAT(warn_, ElementsAre("getVars error (208): Invalid object name 'x'.",
                                 "getVars error (208): Invalid object name 'y'."));
}

TEST_F(LogerrTest, DistinctKeysAreIndependent) {
  auto es = Make("getVars error", {WithDigestor(DigestorCode), WithMaxFramesToLog(0)});
  es->Update(SqlError(208, "a"));
  es->Update(SqlError(1205, "b"));
  es->Update(SqlError(208, "a"));
  EXPECT_THAT(warn_, ElementsAre("getVars error (208): a", "getVars error (1205): b"));
}

TEST_F(LogerrTest, DigestorCodeKeys) {
  struct Case {
    base::Error err;
    const char* want;
  } cases[] = {
      {base::Error("Rate exceeded").WithCode("Throttling"), "p (Throttling): Rate exceeded"},
      {SqlError(4060, "Cannot open database").WithCode("AwsCode"),
       "p (AwsCode): Cannot open database"},
      {SqlError(4060, "Cannot open database"), "p (4060): Cannot open database"},
      {base::Error("no number"), "p (): no number"},
      {base::Error("errno", base::ErrorKind::kIo, 5), "p (): errno"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    warn_.clear();
    auto es = Make("p", {WithDigestor(DigestorCode), WithMaxFramesToLog(0)});
    es->Update(c.err);
    EXPECT_THAT(warn_, ElementsAre(c.want));
  }
}

TEST_F(LogerrTest, PlainDigestorKeysByTextWithoutShowingIt) {
  auto es = Make("", {WithMaxFramesToLog(0)});
  es->Update(SqlError(208, "one"));
  es->Update(SqlError(208, "two"));
  es->Update(SqlError(208, "one"));
  EXPECT_THAT(warn_, ElementsAre("(): one", "(): two"));
}

TEST_F(LogerrTest, ExplicitKeyIsShownAndPrefixGetsASpace) {
  auto es = Make("prefix", {WithMaxFramesToLog(0), WithMinWarnIntervalSecs(10)});
  EXPECT_EQ(es->prefix(), "prefix ");
  EXPECT_EQ(Make("already ")->prefix(), "already ");
  es->Update(base::Error("text"), "k1");
  es->Update(base::Error("other text"), "k1");
  now_ = 11;
  es->Update(base::Error("later"), "k1");
  EXPECT_THAT(warn_, ElementsAre("prefix (k1): text", "prefix (k1): later"));
  EXPECT_THAT(debug_, ElementsAre("prefix (k1): other text"));
}

TEST_F(LogerrTest, SuccessAndMissingDebugLoggerLogNothing) {
  auto es = ErrorState::New("x", [this](std::string_view s) { warn_.emplace_back(s); },
                            {WithUptime([] { return 7u; }), WithMaxFramesToLog(0)});
  es->Update(base::Result<int>(3));
  es->Update(base::Result<int>(std::unexpected(base::Error("e"))));
  es->Update(base::Error("e"));
  EXPECT_THAT(warn_, ElementsAre("x (): e"));
}

TEST_F(LogerrTest, FramesShowTheCallersOutermostLast) {
  auto es = Make("getDeadlocks error", {WithDigestor(DigestorCode)});
  auto es1 = Make("one", {WithDigestor(DigestorCode), WithMaxFramesToLog(1)});
  const base::Error err = SqlError(1205, "victim");
  // The thread starts in Outer, so nothing but runtime frames lies beyond it.
  std::thread(zi_logerr_test::Outer, es.get(), std::cref(err)).join();
  std::thread(zi_logerr_test::Outer, es1.get(), std::cref(err)).join();
  ASSERT_EQ(warn_.size(), 2u);
  // Source positions with a line table, binary offsets without one.
  const std::string pos = "(logerr_test\\.cpp:[0-9]+|log_logerr_test:\\+0x[0-9a-f]+)";
  EXPECT_THAT(warn_[0], MatchesRegex("getDeadlocks error \\[zi_logerr_test::Inner:" + pos +
                                     " ; zi_logerr_test::Outer:" + pos + "\\] \\(1205\\): victim"));
  EXPECT_THAT(warn_[1],
              MatchesRegex("one \\[zi_logerr_test::Outer:" + pos + "\\] \\(1205\\): victim"));
  EXPECT_EQ(FramesText(0), "");
}

TEST_F(LogerrTest, SharedByManyTasksWarnsOnce) {
  auto es = ErrorState::New(
      "shared", [this](std::string_view s) { warn_.emplace_back(s); },
      {WithUptime([] { return 100u; }), WithMaxFramesToLog(0), WithDigestor(DigestorCode)});
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&] {
      for (int i = 0; i < 1000; ++i) es->Update(SqlError(208, "x"));
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_THAT(warn_, ElementsAre("shared (208): x"));
}

TEST_F(LogerrTest, SketchSizeBeyondTheLimitIsAFault) {
  EXPECT_THROW(Make("x", {WithLastErrorSketchSize(2000000)}), base::Fault);
}

}  // namespace
}  // namespace zi::log::logerr
