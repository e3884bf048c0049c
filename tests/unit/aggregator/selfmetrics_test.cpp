/*
 * Tests the agent's metrics about itself: the task that reports missed ticks and the reader of the
 * kernel release. The task runs on a second thread and is stepped by a fake clock, with a ticker
 * whose counters the test sets by hand. Each round sets the counters, advances one second and
 * receives a sample, and that receive keeps the two threads in step.
 */
#include "aggregator/selfmetrics.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

namespace zi::aggregator::sys {
namespace {

using std::chrono::seconds;

// A ticker whose counters the test sets by hand.
class FakeTicker final : public polytick::Ticker {
 public:
  // Sets everything under one lock, because the task reads from its own thread. The total is also
  // stored under "ticker", so callers pass only the subscribers.
  void Set(int64_t total, std::unordered_map<std::string, int64_t> details, bool stopped) {
    std::lock_guard<std::mutex> l(mu_);
    total_ = total;
    details_ = std::move(details);
    details_["ticker"] = total;
    stopped_ = stopped;
  }
  int64_t Dropped() override {
    std::lock_guard<std::mutex> l(mu_);
    return total_;
  }
  std::unordered_map<std::string, int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> l(mu_);
    return details_;
  }
  bool Stopped() override {
    std::lock_guard<std::mutex> l(mu_);
    return stopped_;
  }
  // From here on the overrides do nothing, as the test drives the task through the counters and
  // the stop flag alone.
  std::shared_ptr<polytick::Subscriber> Subscribe(const std::string&) override { return nullptr; }
  std::shared_ptr<polytick::Subscriber> DrySubscribe(const std::string&) override {
    return nullptr;
  }
  bool IsSubscribed(const std::string&) override { return false; }
  void Stop() override {}
  base::Signal& StopCh() override { return sig_; }
  base::Signal& FinishCh() override { return sig_; }
  std::shared_ptr<polytick::Ticker> WithContext(std::shared_ptr<base::Signal>) override {
    return nullptr;
  }
  std::string String() override { return ""; }

 private:
  std::mutex mu_;
  int64_t total_ = 0;
  std::unordered_map<std::string, int64_t> details_{{"ticker", 0}};
  bool stopped_ = false;
  base::Signal sig_;
};

TEST(GetMissedMultiticks, ReportsPerSubscriberDropsAndEndsWhenStopped) {
  base::FakeClock clock(base::Time(seconds(5000)));
  base::Chan<telemetry::Sample> q(10);
  auto t = std::make_shared<FakeTicker>();
  std::thread task([&] { GetMissedMultiticks(clock, q, 7, "kx-mssql-metrics", {t}); });
  const std::string total = "agents.kx_mssql_metrics.dropped_ticks";

  // The task must have its timer set before the clock moves; otherwise the advance could pass
  // unseen and the receive below would block.
  clock.WaitForTimers(1);
  clock.Advance(seconds(1));
  auto s1 = q.Recv();
  ASSERT_TRUE(s1);
  EXPECT_EQ(s1->Host, 7u);
  EXPECT_EQ(s1->Timestamp, 5001u);
  // The total is sent even when it is 0.
  EXPECT_EQ(s1->GetNumMetrics(), 1u);
  EXPECT_EQ(s1->Points.at(total), (telemetry::Specimen{total, 0, telemetry::kCount}));

  // "%%" scrubs to nothing: counted in the total, no point of its own.
  t->Set(5, {{"getWaitCategories", 3}, {"idle", 0}, {"%%", 2}}, false);
  clock.Advance(seconds(1));
  auto s2 = q.Recv();
  ASSERT_TRUE(s2);
  // The sum and one subscriber: "idle" has no drops and the "ticker" entry gets no point of its
  // own. The subscriber's name appears in lower case.
  EXPECT_EQ(s2->GetNumMetrics(), 2u);
  EXPECT_EQ(s2->Points.at("agents.kx_mssql_metrics.getwaitcategories.dropped_ticks").Value, 3);
  EXPECT_EQ(s2->Points.at("agents.kx_mssql_metrics.getwaitcategories.dropped_ticks").Type,
            telemetry::kGauge);
  // 3 + 0 + 2, so the entry without a usable name still counts here.
  EXPECT_EQ(s2->Points.at(total).Value, 5);

  clock.Advance(seconds(1));  // unchanged total: only the sum
  auto s3 = q.Recv();
  ASSERT_TRUE(s3);
  // The subscriber still stands at 3 drops, but its point is sent only when the total has changed.
  EXPECT_EQ(s3->GetNumMetrics(), 1u);

  t->Set(6, {{"getWaitCategories", 4}}, true);
  // The stop flag is set before the advance, so the task finds it at this tick and ends, even
  // though the total has risen to 6.
  clock.Advance(seconds(1));
  task.join();  // the only ticker stopped: the task ends without a sample
  EXPECT_EQ(q.TryRecv(), std::nullopt);
}

TEST(GetOsRelease, FirstLineWithoutLineFeed) {
  char tmpl[] = "/tmp/zi-osrel-XXXXXX";
  std::filesystem::path dir = ::mkdtemp(tmpl);
  std::filesystem::path f = dir / "osrelease";
  // The temporary stream is destroyed at the end of this statement, which flushes and closes the
  // file before it is read.
  std::ofstream(f) << "5.15.0-91-generic\nmore\n";
  auto got = GetOsRelease(f.string());
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(*got, "5.15.0-91-generic");
  auto missing = GetOsRelease((dir / "nope").string());
  ASSERT_FALSE(missing.has_value());
  // The error must name the path that could not be read.
  EXPECT_NE(missing.error().message().find("nope"), std::string::npos);
  std::filesystem::remove_all(dir);
  EXPECT_TRUE(GetOsRelease().has_value()) << "this machine's own kernel release";
}

}  // namespace
}  // namespace zi::aggregator::sys
