#include "queries/digest_queue.h"

#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <nlohmann/json.hpp>

#include "base/clock.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "log/log.h"
#include "support/logtext.h"

namespace zi::queries {
namespace {

using ::zi::testing::NoPid;

using api::Query;
using nlohmann::json;

// Without a digest the text is built from the id, so that records with different ids also differ
// in text.
Query Q(uint64_t id, std::string digest = "") {
  Query q;
  q.id = id;
  q.digest = digest.empty() ? "SELECT ? FROM t" + std::to_string(id) : std::move(digest);
  return q;
}

// Records every call and answers from a script (true = success).
class ScriptedApi : public QueryApi {
 public:
  // The call is recorded before the outcome is chosen, so failed attempts show up in Calls() too.
  // The lock is needed because the sender calls this while the test thread uses SetFail and Calls.
  api::Outcome BulkCreate(const std::vector<Query>& queries) override {
    std::lock_guard lock(mu_);
    calls_.push_back(queries);
    api::Outcome out;
    if (fail_) out.error = base::Error("boom", base::ErrorKind::kServer);
    return out;
  }
  void SetFail(bool fail) {
    std::lock_guard lock(mu_);
    fail_ = fail;
  }
  // Returns a copy, so a test can inspect it without holding the lock while the sender goes on
  // adding calls.
  std::vector<std::vector<Query>> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  bool fail_ = false;
  std::vector<std::vector<Query>> calls_;
};

class DigestQueueTest : public ::testing::Test {
 protected:
  // One fake service is shared by the whole suite. SetUp resets it, so the requests and rules of
  // one test do not leak into the next.
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }

  void SetUp() override {
    fake_->Reset();
    client_ = api::NewClient("tok", fake_->HttpUrl() + "/api",
                             std::make_shared<net::Transport>(net::TransportConfig{}));
  }

  // A null api selects the real ServiceQueryApi talking HTTP to the fake service. The queue gets
  // plain pointers to ticks_ and table_, so it must not outlive the fixture; the tests keep it in
  // a local variable, which is gone before the fixture is destroyed.
  std::unique_ptr<DigestQueue> Make(std::shared_ptr<QueryApi> api, uint32_t lru = 20000,
                                    int obfuscation = 0) {
    DigestQueue::Params p;
    p.lru_capacity = lru;
    p.obfuscation = obfuscation;
    p.api = api ? std::move(api) : std::make_shared<ServiceQueryApi>(client_);
    p.ticks = &ticks_;
    p.quit = [this] { quits_++; };
    p.checkins = &table_;
    auto q = NewDigestQueue(std::move(p));
    EXPECT_TRUE(q.has_value());
    return std::move(*q);
  }

  // Delivers one tick and waits until the sender has handled it.
  void Tick(DigestQueue& q) {
    // Read before the tick is sent. Read afterwards, the count could already include this pass,
    // and the wait would be for one more pass that no tick triggers.
    uint64_t before = q.Passes();
    clock_.Advance(std::chrono::seconds(1));
    ASSERT_TRUE(ticks_.Send(clock_.Now()));
    q.WaitForPasses(before + 1);
  }

  // The records of every PUT /queries the fake received, in order.
  std::vector<json> Batches(size_t at_least) {
    std::vector<json> out;
    for (const auto& r : fake_->Requests(at_least)) {
      EXPECT_EQ(r["method"], "PUT");
      EXPECT_EQ(r["path"], "/api/v2/queries");
      // Each body is a JSON array of records, so the size of an element of the result is the
      // number of records in that batch.
      out.push_back(json::parse(r["body"].get<std::string>()));
    }
    return out;
  }

  std::string Status() {
    auto s = table_.Lookup(kSenderName);
    return s ? s->status : "<none>";
  }

  static fakes::FakeServiceApi* fake_;
  std::shared_ptr<api::Client> client_;
  base::FakeClock clock_;
  // Takes clock_ in its initializer, so clock_ has to stay declared above it.
  health::checkin::Table table_{clock_};
  base::Chan<base::Time> ticks_{1};
  // Atomic because the quit callback may run on the sender's thread while the test reads the
  // count.
  std::atomic<int> quits_{0};
};
fakes::FakeServiceApi* DigestQueueTest::fake_ = nullptr;

TEST_F(DigestQueueTest, SameIdentifierIsPublishedOnce) {
  auto q = Make(nullptr);
  EXPECT_EQ(Status(), "Started");
  EXPECT_EQ(q->QueueQueryDigest(Q(7, "SELECT ?")), StatusQueued);
  EXPECT_EQ(q->QueueQueryDigest(Q(7, "SELECT ?")), StatusSkipped);
  Tick(*q);
  Tick(*q);  // nothing new: no second request
  auto batches = Batches(1);
  ASSERT_EQ(batches.size(), 1u);
  // The id travels as a JSON string. The alphabetical key order comes from nlohmann's sorted
  // objects when the parsed body is dumped again, so this comparison says nothing about the order
  // on the wire.
  EXPECT_EQ(batches[0].dump(),
            R"([{"created":0,"digest":"SELECT ?","id":"7","tags":null,"type":""}])");
  EXPECT_EQ(Status(), "OK");
}

TEST_F(DigestQueueTest, RecordsThatAreNeverQueued) {
  auto q = Make(nullptr);
  struct Case {
    const char* name;
    // The second record is built directly because Q() would fill in a digest.
    Query query;
  } cases[] = {{"id 0", Q(0)}, {"empty digest", Query{.id = 5}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(q->QueueQueryDigest(c.query), StatusSkipped);
  }
  // The free function accepts a null queue and reports the record as skipped, so callers can run
  // without a queue.
  EXPECT_EQ(QueueQueryDigest(nullptr, Q(9)), StatusSkipped);
  // A skipped record must leave no trace in the queue or in the list of remembered ids.
  EXPECT_EQ(q->String(), "queue[500]:0 lru[20000]:{}");
}

TEST_F(DigestQueueTest, LruOfTwoForgetsTheOldest) {
  auto q = Make(nullptr, 2);
  for (uint64_t id : {1, 2, 3}) EXPECT_EQ(q->QueueQueryDigest(Q(id)), StatusQueued);
  EXPECT_EQ(q->String(), "queue[500]:3 lru[2]:{3 2}");
  // Id 1 was pushed out when 3 came in, so it counts as new and is queued a second time, which
  // evicts 2. The skipped 3 then moves back to the front, giving {3 1} with four records queued.
  EXPECT_EQ(q->QueueQueryDigest(Q(1)), StatusQueued);
  EXPECT_EQ(q->QueueQueryDigest(Q(3)), StatusSkipped);  // refreshed
  EXPECT_EQ(q->String(), "queue[500]:4 lru[2]:{3 1}");
}

TEST_F(DigestQueueTest, FullQueueRejectsWithoutRemembering) {
  auto api = std::make_shared<ScriptedApi>();
  auto q = Make(api);
  for (uint64_t id = 1; id <= 500; id++) ASSERT_EQ(q->QueueQueryDigest(Q(id)), StatusQueued);
  EXPECT_EQ(q->QueueQueryDigest(Q(501)), StatusQueueFull);
  // The second refusal must again be "full", not "skipped": if a rejected id were remembered, the
  // caller's later retry would be dropped as a duplicate and the record never sent.
  EXPECT_EQ(q->QueueQueryDigest(Q(501)), StatusQueueFull);
  Tick(*q);  // moves everything to pending, sends 64
  EXPECT_EQ(q->QueueQueryDigest(Q(501)), StatusQueued);
  ASSERT_EQ(api->Calls().size(), 1u);
  EXPECT_EQ(api->Calls()[0].size(), 64u);
}

TEST_F(DigestQueueTest, BatchGrowsAfterThreeFullSuccessesAndHalvesOnFailure) {
  auto q = Make(nullptr);
  for (uint64_t id = 1; id <= 500; id++) ASSERT_EQ(q->QueueQueryDigest(Q(id)), StatusQueued);
  // pending: 500 -> 436 -> 372 -> 308 (streak 3, 308 > 64: batch 128)
  for (int i = 0; i < 3; i++) Tick(*q);
  EXPECT_EQ(q->BatchSize(), 128u);
  Tick(*q);  // 128 sent, 180 pending
  // The rule fails a single request, so the retry on the following tick gets through.
  fake_->SetRules(json::array({{{"path", "/api/v2/queries"}, {"status", 500}, {"times", 1}}}));
  Tick(*q);  // 128 fail: 180 <= 250 stay pending, batch 64
  EXPECT_EQ(q->BatchSize(), 64u);
  EXPECT_EQ(Status(), "Error");
  Tick(*q);  // retries the same first 64
  auto batches = Batches(6);
  ASSERT_EQ(batches.size(), 6u);
  const size_t sizes[] = {64, 64, 64, 128, 128, 64};
  // Each first id is one more than the number of records delivered before it: 3 * 64 = 192 gives
  // 193, and 128 more gives 321. The failed batch delivers nothing, so 321 appears twice.
  const uint64_t first_ids[] = {1, 65, 129, 193, 321, 321};
  for (size_t i = 0; i < 6; i++) {
    SCOPED_TRACE(i);
    EXPECT_EQ(batches[i].size(), sizes[i]);
    EXPECT_EQ(batches[i][0]["id"], std::to_string(first_ids[i]));
  }
  EXPECT_EQ(Status(), "OK");
}

TEST_F(DigestQueueTest, ShortBatchResetsTheStreak) {
  auto api = std::make_shared<ScriptedApi>();
  auto q = Make(api);
  uint64_t next = 1;
  auto offer = [&](int n) {
    for (int i = 0; i < n; i++) ASSERT_EQ(q->QueueQueryDigest(Q(next++)), StatusQueued);
  };
  // Sends 64, 64 and 10. The next three full batches leave 236, 172 and 108 of the 300 new
  // records. Had the short batch not reset the streak, the first of them would already have been
  // the third success and doubled the batch size.
  offer(64 * 2 + 10);  // full, full, then the short one
  Tick(*q);
  Tick(*q);
  Tick(*q);
  offer(300);
  Tick(*q);  // full: streak 1 only, so the batch stays
  Tick(*q);
  EXPECT_EQ(q->BatchSize(), 64u);
  Tick(*q);  // third full success in a row with more than 64 left
  EXPECT_EQ(q->BatchSize(), 128u);
}

TEST_F(DigestQueueTest, BatchSizeNeverDropsBelowOne) {
  auto api = std::make_shared<ScriptedApi>();
  api->SetFail(true);
  auto q = Make(api);
  for (uint64_t id = 1; id <= 10; id++) q->QueueQueryDigest(Q(id));
  // Sizes after each failure. The batches tried are 10, 10, 10, 8, 4, 2, 1 and 1 records, since
  // only ten are pending. Halving has to stop at 1, because a batch size of 0 could never send
  // anything again.
  const size_t expect[] = {32, 16, 8, 4, 2, 1, 1, 1};
  for (size_t want : expect) {
    Tick(*q);
    EXPECT_EQ(q->BatchSize(), want);
  }
  auto calls = api->Calls();
  ASSERT_EQ(calls.size(), 8u);
  EXPECT_EQ(calls.back().size(), 1u);
  EXPECT_EQ(calls.back()[0].id, 1u);  // kept pending, still first
}

TEST_F(DigestQueueTest, LargeBacklogIsDroppedAndForgottenOnFailure) {
  // The limit counts the batch that just failed as well: with 250 pending all are kept, with 251
  // all are dropped, not only the 64 that were tried.
  struct Case {
    int pending;
    bool dropped;
  } cases[] = {{250, false}, {251, true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pending);
    auto api = std::make_shared<ScriptedApi>();
    auto q = Make(api);
    for (int id = 1; id <= c.pending; id++) ASSERT_EQ(q->QueueQueryDigest(Q(id)), StatusQueued);
    api->SetFail(true);
    Tick(*q);
    // Success is restored so that the second tick shows what is left: a retry if the records were
    // kept, no call if they were dropped.
    api->SetFail(false);
    Tick(*q);
    auto calls = api->Calls();
    if (c.dropped) {
      EXPECT_EQ(calls.size(), 1u);  // nothing left to send
      // Id 1 was in the failed batch, while 100 and 251 had not been tried yet. All must be
      // forgotten along with the drop, or they would be skipped as duplicates though they were
      // never delivered.
      for (uint64_t id : {1, 100, 251}) EXPECT_EQ(q->QueueQueryDigest(Q(id)), StatusQueued);
    } else {
      ASSERT_EQ(calls.size(), 2u);
      EXPECT_EQ(calls[1].size(), 32u);  // halved batch, same records
      EXPECT_EQ(calls[1][0].id, 1u);
      EXPECT_EQ(q->QueueQueryDigest(Q(250)), StatusSkipped);
    }
  }
}

TEST_F(DigestQueueTest, ObfuscationLevels) {
  struct Case {
    int obfuscation;
    bool digest_sent;
  } cases[] = {{0, true}, {1, true}, {2, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.obfuscation);
    auto api = std::make_shared<ScriptedApi>();
    auto q = Make(api, 100, c.obfuscation);
    q->QueueQueryDigest(Q(3, "SELECT * FROM t WHERE a = ?"));
    Tick(*q);
    auto calls = api->Calls();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_EQ(calls[0].size(), 1u);
    EXPECT_EQ(calls[0][0].id, 3u);
    // At level 2 the record still goes out with its id but without the text. The text must be
    // removed after the check for an empty digest, otherwise the record would be skipped and there
    // would be no call at all.
    EXPECT_EQ(calls[0][0].digest, c.digest_sent ? "SELECT * FROM t WHERE a = ?" : "");
  }
}

TEST_F(DigestQueueTest, CloseSendsEverythingPendingAndExits) {
  auto q = Make(nullptr);
  for (uint64_t id = 1; id <= 200; id++) q->QueueQueryDigest(Q(id));
  Tick(*q);  // 64 sent, 136 pending
  for (uint64_t id = 201; id <= 210; id++) q->QueueQueryDigest(Q(id));
  q->Close();
  q->Wait();
  EXPECT_EQ(quits_.load(), 1);
  EXPECT_EQ(Status(), "ExitedOK");
  // The final send ignores the batch size of 64: the 136 pending records and the 10 still queued
  // go out as one request of 146, ids 65 to 210 in order.
  auto batches = Batches(2);
  ASSERT_EQ(batches.size(), 2u);
  EXPECT_EQ(batches[1].size(), 146u);
  EXPECT_EQ(batches[1][0]["id"], "65");
  EXPECT_EQ(batches[1][145]["id"], "210");
  EXPECT_EQ(q->QueueQueryDigest(Q(999)), StatusQueueFull);  // closed queue takes nothing
}

// Shutdown stops the ticker before it closes the queue: whatever was
// accepted until then still goes out, and nothing is accepted afterwards.
TEST_F(DigestQueueTest, ClosedTickQueueSendsEverythingPendingAndEndsTheSender) {
  auto api = std::make_shared<ScriptedApi>();
  auto q = Make(api);
  for (uint64_t id = 1; id <= 100; id++) ASSERT_EQ(q->QueueQueryDigest(Q(id)), StatusQueued);
  Tick(*q);  // 64 sent, 36 pending
  // No tick follows these, so they are still in the queue when the ticks end. The last send has to
  // join them to the 36 pending ones, 41 in all, with the older records first.
  for (uint64_t id = 101; id <= 105; id++) ASSERT_EQ(q->QueueQueryDigest(Q(id)), StatusQueued);
  ticks_.Close();
  q->Wait();
  EXPECT_EQ(quits_.load(), 1);
  EXPECT_EQ(Status(), "ExitedOK");
  auto calls = api->Calls();
  ASSERT_EQ(calls.size(), 2u);
  ASSERT_EQ(calls[1].size(), 41u);
  EXPECT_EQ(calls[1].front().id, 65u);
  EXPECT_EQ(calls[1].back().id, 105u);
  EXPECT_EQ(q->QueueQueryDigest(Q(999)), StatusQueueFull);  // closed with its ticks
  q->Close();                                               // the cleanup's later close is harmless
  // Closing after the sender has ended must not cause another send.
  EXPECT_EQ(api->Calls().size(), 2u);
}

TEST_F(DigestQueueTest, FailedFinalSendIsReported) {
  // Set up before the queue exists, so that no line from the sender is missed.
  log::ScopedCapture capture;
  auto api = std::make_shared<ScriptedApi>();
  api->SetFail(true);
  auto q = Make(api);
  q->QueueQueryDigest(Q(1));
  ticks_.Close();
  q->Wait();
  EXPECT_EQ(Status(), "Exited");
  // The last send is tried once and not repeated. Its failure shows in the status, "Exited"
  // instead of "ExitedOK", and in the warning.
  ASSERT_EQ(api->Calls().size(), 1u);
  const std::string text = NoPid(capture.Text());
  EXPECT_NE(text.find("[WARN] error sending 1 digests to the API: boom\n"), std::string::npos)
      << text;
}

TEST_F(DigestQueueTest, FlushLogLines) {
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kDebug);
  auto q = Make(nullptr);
  // Multiples of 0x10 make the hexadecimal form visible: id 1 * 0x10 prints as 0000000000000010.
  // Eight ids are more than the six the log line lists, so the rest appear as "2 more".
  for (uint64_t id = 1; id <= 8; id++) q->QueueQueryDigest(Q(id * 0x10));
  Tick(*q);
  fake_->SetRules(json::array({{{"path", "/api/v2/queries"}, {"status", 500}}}));
  q->QueueQueryDigest(Q(0xabcdef));
  Tick(*q);
  const std::string text = NoPid(capture.Text());
  EXPECT_NE(text.find("[DEBUG] -> QueryAPI: [0000000000000010 0000000000000020 0000000000000030 "
                      "0000000000000040 0000000000000050 0000000000000060 ...(2 more)]\n"),
            std::string::npos)
      << text;
  EXPECT_NE(text.find("[DEBUG] Sent 8 Digests to the API without error\n"), std::string::npos)
      << text;
  EXPECT_NE(text.find("-> QueryAPI: [0000000000abcdef]\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[WARN] error sending 1 digests to the API: HTTP Status Code: 500 Internal "
                      "Server Error [sending "),
            std::string::npos)
      << text;
}

TEST(DigestQueueOptions, MaxQuerySlots) {
  struct Case {
    int64_t value;
    bool ok;
  } cases[] = {{-1, false},     {0, false},       {1, true},           {20000, true},
               {1000000, true}, {1000001, false}, {4294967295, false}, {4294967296, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value);
    auto r = LruCapacityFromOption(c.value);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(*r, static_cast<uint32_t>(c.value));
    } else {
      // The message has to show the full 64-bit value. If the option were narrowed before the
      // check, 4294967296 would become 0 and the text would differ.
      EXPECT_EQ(r.error().message(), "invalid max-query-slots " + std::to_string(c.value) +
                                         ": must be between 1 and 1000000");
    }
  }
}

TEST(DigestQueueOptions, BadMaxQuerySlotsIsFatalAtStartup) {
  // This style runs the death test in a freshly started copy of the test program instead of
  // continuing from a bare fork, which matters when other threads may be running.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EQ(MustLruCapacity(7), 7u);
  EXPECT_EXIT(MustLruCapacity(0), ::testing::ExitedWithCode(1),
              "\\[FATAL\\].*invalid max-query-slots 0: must be between 1 and 1000000");
}

TEST(DigestQueueOptions, IncompleteParamsAreRefused) {
  base::FakeClock clock;
  health::checkin::Table table(clock);
  base::Chan<base::Time> ticks(1);
  struct Case {
    std::string what;
    std::function<void(DigestQueue::Params&)> spoil;
    std::string error;
  } cases[] = {
      {"zero capacity", [](DigestQueue::Params& p) { p.lru_capacity = 0; },
       "invalid list capacity"},
      {"no tick queue", [](DigestQueue::Params& p) { p.ticks = nullptr; },
       "digest queue without a tick queue"},
      {"no check-in table", [](DigestQueue::Params& p) { p.checkins = nullptr; },
       "digest queue without a check-in table"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    DigestQueue::Params p;
    p.lru_capacity = 8;
    p.api = std::make_shared<ScriptedApi>();
    p.ticks = &ticks;
    p.checkins = &table;
    // Each case starts from working parameters and breaks one field, so the error can be traced to
    // that field.
    c.spoil(p);
    auto q = NewDigestQueue(std::move(p));
    ASSERT_FALSE(q.has_value());
    EXPECT_EQ(q.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zi::queries
