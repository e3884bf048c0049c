#include "log/current_error.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace zi::log {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;

class CurrentErrorTest : public ::testing::Test {
 protected:
  CurrentError Make(base::Duration interval, bool sticky, std::string prefix = "") {
    return CurrentError(
        clock_, interval, sticky, std::move(prefix),
        [this](std::string_view s) { warn_.emplace_back(s); },
        [this](std::string_view s) { debug_.emplace_back(s); });
  }
  base::FakeClock clock_;
  std::vector<std::string> warn_;
  std::vector<std::string> debug_;
  const base::Error a_ = base::Error("error A");
};

TEST_F(CurrentErrorTest, NotStickyWarnsAgainAfterASuccess) {
  CurrentError ce = Make(std::chrono::hours(1), false, "CloudWatch: ");
  EXPECT_TRUE(ce.Update(a_));
  EXPECT_FALSE(ce.Update(nullptr));
  EXPECT_TRUE(ce.Update(a_));
  EXPECT_FALSE(ce.Update(a_));
  EXPECT_THAT(warn_, ElementsAre("CloudWatch: error A", "CloudWatch: error A"));
}

TEST_F(CurrentErrorTest, StickyWarnsOnceThenRemindsAfterTheInterval) {
  CurrentError ce = Make(std::chrono::minutes(10), true);
  EXPECT_TRUE(ce.Update(a_));
  EXPECT_FALSE(ce.Update(nullptr));
  EXPECT_FALSE(ce.Update(a_));
  clock_.Advance(std::chrono::minutes(10) - std::chrono::seconds(1));
  EXPECT_FALSE(ce.Update(a_));
  EXPECT_EQ(warn_.size(), 1u);
  clock_.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(ce.Update(a_));  // the reminder
  EXPECT_FALSE(ce.Update(a_));
  EXPECT_EQ(warn_.size(), 2u);
  clock_.Advance(std::chrono::minutes(10));
  EXPECT_FALSE(ce.Update(a_));
  EXPECT_EQ(warn_.size(), 3u);
  EXPECT_THAT(debug_, IsEmpty());
}

TEST_F(CurrentErrorTest, ZeroIntervalSendsRepeatsToDebug) {
  CurrentError ce = Make(base::Duration::zero(), false, "p: ");
  EXPECT_TRUE(ce.Update(a_));
  EXPECT_FALSE(ce.Update(a_));
  EXPECT_FALSE(ce.Update(a_));
  EXPECT_THAT(warn_, ElementsAre("p: error A"));
  EXPECT_THAT(debug_, ElementsAre("p: error A", "p: error A"));
}

TEST_F(CurrentErrorTest, CodeRatherThanTextDecidesWhatIsNew) {
  CurrentError ce = Make(std::chrono::hours(1), false);
  EXPECT_TRUE(ce.Update(base::Error("throttled at 1").WithCode("Throttling")));
  EXPECT_FALSE(ce.Update(base::Error("throttled at 2").WithCode("Throttling")));
  EXPECT_TRUE(ce.Update(base::Error("denied").WithCode("AccessDenied")));
  EXPECT_TRUE(ce.Update(base::Error("other text")));
  EXPECT_EQ(ce.last_err_code(), "other text");
  EXPECT_THAT(warn_, ElementsAre("throttled at 1", "denied", "other text"));
}

TEST_F(CurrentErrorTest, SetRecordsWithoutLogging) {
  CurrentError ce = Make(std::chrono::hours(1), true);
  ce.Set(&a_);
  EXPECT_EQ(ce.last_err_code(), "error A");
  EXPECT_FALSE(ce.Update(a_));
  EXPECT_THAT(warn_, IsEmpty());
  ce.Set(nullptr);
  EXPECT_EQ(ce.last_err_code(), "");
  EXPECT_TRUE(ce.Update(a_));
  EXPECT_THAT(warn_, ElementsAre("error A"));
}

TEST_F(CurrentErrorTest, ResultOverload) {
  CurrentError ce = Make(std::chrono::hours(1), false);
  EXPECT_TRUE(ce.Update(base::Result<int>(std::unexpected(a_))));
  EXPECT_FALSE(ce.Update(base::Result<int>(1)));
  EXPECT_EQ(ce.last_err_code(), "");
}

}  // namespace
}  // namespace zi::log
