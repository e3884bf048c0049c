/*
 * Runs SendDeadlocksToApi on its own thread and judges it by the PUT requests a fake service API
 * records, the check-in state and the log. Records go in through queue_ and ticks through ticks_;
 * ids count up from 1, so a batch can be told by its id range. Batches() waits for requests to
 * arrive, which keeps the test in step with the thread. The final state and log are read only
 * after the thread is joined, and it ends once one of the two queues is closed and the remaining
 * work is done.
 */
#include "deadlocks/sender.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <thread>

#include "base/clock.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "health/checkin.h"
#include "net/http.h"
#include "unit/deadlocks/session_harness.h"

namespace zi::deadlocks {
namespace {

class SenderTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { api_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete api_; }
  void SetUp() override {
    api_->Reset();
    client_ = api::NewClient("tok", api_->HttpUrl() + "/api",
                             std::make_shared<net::Transport>(net::TransportConfig{}));
    state_ = table_.StartWithTimeout("sendDeadlocksToAPI", base::Duration(0));
    log_ = testing::CaptureLog();
  }
  void TearDown() override {
    // A test that has joined the thread itself leaves it not joinable, and a second join would
    // throw.
    if (sender_.joinable()) sender_.join();
    log::UseStderr();
  }
  void Start() {
    sender_ = std::thread([this] { SendDeadlocksToApi(queue_, *client_, ticks_, *state_); });
  }
  // Before Start() nobody receives, so queue_ needs room for everything put: at most 67 records
  // here against a capacity of 256.
  void Put(size_t n) {
    for (size_t i = 0; i < n; i++) {
      api::Deadlock d;
      d.id = next_id_++;
      d.host = 5;
      d.host_type = "mssql";
      d.details = "gz";
      ASSERT_TRUE(queue_.Send(std::move(d)));
    }
  }
  // The ids of each PUT /queries/deadlocks, waiting for at least `n`.
  std::vector<std::vector<uint64_t>> Batches(size_t n) {
    std::vector<std::vector<uint64_t>> out;
    for (const auto& r : api_->Requests(n)) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/api/v2/queries/deadlocks");
      std::vector<uint64_t> ids;
      for (const auto& d : nlohmann::json::parse(r["body"].get<std::string>())) {
        ids.push_back(d["id"]);
      }
      out.push_back(ids);
    }
    return out;
  }
  static std::vector<uint64_t> Range(uint64_t from, uint64_t to) {
    std::vector<uint64_t> v;
    for (uint64_t i = from; i < to; i++) v.push_back(i);
    return v;
  }

  static fakes::FakeServiceApi* api_;
  std::shared_ptr<api::Client> client_;
  base::FakeClock clock_;
  health::checkin::Table table_{clock_};
  std::shared_ptr<health::checkin::State> state_;
  base::Chan<api::Deadlock> queue_{256};
  base::Chan<base::Time> ticks_{1};
  std::thread sender_;
  uint64_t next_id_ = 1;
  std::shared_ptr<testing::LogLines> log_;
};
fakes::FakeServiceApi* SenderTest::api_ = nullptr;

TEST_F(SenderTest, FullBatchAtOnceTheRestAtTheTick) {
  // The batch size is 64, so this puts 67 records: ids 1 to 64 go without a tick, 65 to 67 wait
  // for one.
  Put(kDeadlockBatchSize + 3);
  Start();
  auto first = Batches(1);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0], Range(1, 65));
  ASSERT_TRUE(ticks_.Send(base::Time()));
  auto both = Batches(2);
  ASSERT_EQ(both.size(), 2u);
  EXPECT_EQ(both[1], Range(65, 68));
  ticks_.Close();
  sender_.join();
  EXPECT_EQ(state_->Get(), "OK");
  EXPECT_FALSE(log_->Has("error sending"));
}

TEST_F(SenderTest, FailedBatchIsDroppedNotRetried) {
  // With times 1 only the first PUT fails; the second succeeds and brings the state back to OK.
  api_->SetRules({{{"path", "/api/v2/queries/deadlocks"}, {"status", 500}, {"times", 1}}});
  Put(2);
  Start();
  ASSERT_TRUE(ticks_.Send(base::Time()));
  // Waiting for the failed PUT keeps record 3 out of its batch.
  ASSERT_EQ(Batches(1).size(), 1u);
  Put(1);
  ASSERT_TRUE(ticks_.Send(base::Time()));
  auto all = Batches(2);
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1], std::vector<uint64_t>{3});  // the failed two are not sent again
  queue_.Close();
  ticks_.Close();
  sender_.join();
  EXPECT_TRUE(log_->Has("error sending 2 deadlocks to API: "));
  EXPECT_EQ(state_->Get(), "OK");
}

TEST_F(SenderTest, FailureMarksError) {
  // Without times the rule stays in force, and no later success follows that could clear the
  // error.
  api_->SetRules({{{"path", "/api/v2/queries/deadlocks"}, {"status", 503}}});
  Put(1);
  Start();
  ASSERT_TRUE(ticks_.Send(base::Time()));
  ASSERT_EQ(Batches(1).size(), 1u);
  queue_.Close();
  ticks_.Close();
  sender_.join();
  EXPECT_EQ(state_->Get(), "Error");
}

TEST_F(SenderTest, ClosedQueueSendsAtTheNextTickThenEnds) {
  Put(2);
  queue_.Close();
  Start();
  ASSERT_TRUE(ticks_.Send(base::Time()));
  sender_.join();  // ends without the tick queue closing
  auto all = Batches(1);
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0], Range(1, 3));
}

TEST_F(SenderTest, ClosedEmptyQueueEndsAtOnce) {
  queue_.Close();
  Start();
  sender_.join();
  EXPECT_TRUE(api_->Requests(0, 0).empty());
}

TEST_F(SenderTest, EndOfTicksSendsWhatIsLeft) {
  Put(3);
  ticks_.Close();
  Start();
  sender_.join();
  // Records and the closed tick queue were both ready; whichever came first,
  // nothing is left behind.
  size_t total = 0;
  for (const auto& b : Batches(1)) total += b.size();
  EXPECT_EQ(total, 3u);
  // The summary is logged at the end although not one tick was sent.
  EXPECT_TRUE(log_->Has("sent 3 deadlocks (1 bundles) to API"));
}

TEST_F(SenderTest, ReportEverySixtyTicks) {
  Start();
  Put(1);
  for (int i = 0; i < kReportEveryTicks; i++) {
    ASSERT_TRUE(ticks_.Send(base::Time()));
    if (i == 0) {
      ASSERT_EQ(Batches(1).size(), 1u);
    }
  }
  ticks_.Close();  // the last tick is still taken before the end
  sender_.join();
  EXPECT_TRUE(log_->Has("sent 1 deadlocks (1 bundles) to API"));
}

}  // namespace
}  // namespace zi::deadlocks
