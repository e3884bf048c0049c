// The query ID provider over a scripted text fetcher: statement and
// procedure rows, shared pending lookups, cached failures and their retries,
// the ageing pass on a fake clock, and what Close leaves behind.
#include "queries/query_id_provider.h"

#include <gtest/gtest.h>

#include <atomic>
#include <map>
#include <thread>

#include "base/hash.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "digest/mssql.h"
#include "digest/settings.h"

namespace zi::queries {
namespace {

uint64_t IdOfDigest(std::string text) {
  return base::QueryId(digest::Digest(text, digest::DefaultSettings()).digest);
}

std::vector<uint8_t> Handle(uint8_t b) { return std::vector<uint8_t>(4, b); }

// A fetcher answering from a map of handles; a missing handle has no row, a
// handle mapped to "!error" fails. Counts the fetches per handle; `gate`
// (when set) holds every fetch until it fires.
struct ScriptedServer {
  base::Mutex mu;
  std::map<std::vector<uint8_t>, std::string> texts ZI_GUARDED_BY(mu);
  std::map<std::vector<uint8_t>, int> fetches ZI_GUARDED_BY(mu);
  base::Signal* gate = nullptr;
  std::atomic<int> started{0};

  TextFetcher Fetcher() {
    return [this](std::span<const uint8_t> h) -> base::Result<std::optional<std::string>> {
      ++started;
      if (gate) gate->Wait();
      std::vector<uint8_t> key(h.begin(), h.end());
      base::MutexLock lock(mu);
      ++fetches[key];
      auto it = texts.find(key);
      if (it == texts.end()) return std::optional<std::string>();
      if (it->second == "!error") return base::Fail("connection reset");
      return std::optional<std::string>(it->second);
    };
  }
  int Fetches(uint8_t b) {
    base::MutexLock lock(mu);
    return fetches[Handle(b)];
  }
  int TotalFetches() {
    base::MutexLock lock(mu);
    int n = 0;
    for (auto& [k, v] : fetches) n += v;
    return n;
  }
};

struct Notified {
  base::Mutex mu;
  std::vector<std::pair<uint64_t, std::string>> got ZI_GUARDED_BY(mu);
  DigestNotify Fn() {
    return [this](uint64_t id, std::string_view d) {
      base::MutexLock lock(mu);
      got.emplace_back(id, std::string(d));
    };
  }
  std::vector<std::pair<uint64_t, std::string>> Got() {
    base::MutexLock lock(mu);
    return got;
  }
};

struct Fixture {
  ScriptedServer server;
  Notified notified;
  base::FakeClock clock;
  std::atomic<uint32_t> uptime{1};
  std::vector<std::string> lines;
  base::Mutex lines_mu;
  std::atomic<int> timed_started{0}, timed_ended{0};
  std::unique_ptr<IDProvider> p;

  void Start() {
    IDProviderOptions o;
    o.fetch = server.Fetcher();
    o.notify = notified.Fn();
    o.uptime = [this] { return uptime.load(); };
    o.clock = &clock;
    o.log_info = [this](std::string_view l) {
      base::MutexLock lock(lines_mu);
      lines.emplace_back(l);
    };
    // Each fetch is timed: the run starts before the fetch and ends after it.
    o.start_fetch_timer = [this] {
      ++timed_started;
      return std::shared_ptr<void>(nullptr, [this](void*) { ++timed_ended; });
    };
    auto made = IDProvider::New(std::move(o));
    ASSERT_TRUE(made.has_value());
    p = std::move(*made);
  }
  std::vector<std::string> Lines() {
    base::MutexLock lock(lines_mu);
    return lines;
  }
  // One ageing pass at uptime `u`, waited for.
  void AgeAt(uint32_t u) {
    uptime = u;
    const uint64_t before = p->AgeingPasses();
    clock.WaitForTimers(1);
    clock.Advance(kAgeingPeriod);
    p->WaitForAgeingPasses(before + 1);
  }
};

QueryIdAnswer Statement(IDProvider& p, uint64_t hash, const std::vector<uint8_t>& handle) {
  StatsRowKey k;
  k.query_hash = hash;
  k.sql_handle = handle;
  return p.ID(k);
}

QueryIdAnswer Procedure(IDProvider& p, std::string_view exec_sp) {
  StatsRowKey k;
  k.exec_sp = exec_sp;
  return p.ID(k);
}

TEST(IDProviderTest, StatementTextIsDigestedOnceAndAnnounced) {
  Fixture f;
  {
    base::MutexLock lock(f.server.mu);
    f.server.texts[Handle(1)] = "(@P1 int,@P2 nvarchar(10))SELECT * FROM t WHERE a = @P1";
    f.server.texts[Handle(2)] = "(@P1 int";
  }
  f.Start();
  const QueryIdAnswer a = Statement(*f.p, 0xAB, Handle(1));
  EXPECT_EQ(a.id, IdOfDigest("SELECT * FROM t WHERE a = @P1"));
  EXPECT_EQ(a.verb, "select");
  // The cached answer: no second fetch.
  const QueryIdAnswer again = Statement(*f.p, 0xAB, Handle(1));
  EXPECT_EQ(again.id, a.id);
  EXPECT_EQ(again.verb, "select");
  EXPECT_EQ(f.server.Fetches(1), 1);
  EXPECT_EQ(f.timed_started.load(), 1);
  EXPECT_EQ(f.timed_ended.load(), 1);
  // An unclosed declaration is digested whole.
  EXPECT_EQ(Statement(*f.p, 0xCD, Handle(2)).id, IdOfDigest("(@P1 int"));

  std::string sel = "SELECT * FROM t WHERE a = @P1";
  std::string decl = "(@P1 int";
  const auto got = f.notified.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], std::make_pair(
                        a.id, std::string(digest::Digest(sel, digest::DefaultSettings()).digest)));
  EXPECT_EQ(got[1].second, std::string(digest::Digest(decl, digest::DefaultSettings()).digest));
}

TEST(IDProviderTest, TwoCallersOfOneNewHashShareOneFetch) {
  Fixture f;
  base::Signal gate;
  f.server.gate = &gate;
  {
    base::MutexLock lock(f.server.mu);
    f.server.texts[Handle(7)] = "UPDATE t SET a = 1";
  }
  f.Start();
  QueryIdAnswer first, second;
  std::thread t1([&] { first = Statement(*f.p, 0x77, Handle(7)); });
  // The first caller's request is being fetched (held at the gate) before
  // the second one asks.
  while (f.server.started.load() == 0) std::this_thread::yield();
  std::thread t2([&] { second = Statement(*f.p, 0x77, Handle(7)); });
  // Both wait on the one pending lookup before its answer comes in.
  while (f.p->Waiters() < 2) std::this_thread::yield();
  gate.Fire();
  t1.join();
  t2.join();
  EXPECT_EQ(f.server.Fetches(7), 1);
  EXPECT_NE(first.id, 0u);
  EXPECT_EQ(first.id, second.id);
  EXPECT_EQ(second.verb, "update");
  EXPECT_EQ(f.notified.Got().size(), 1u);
}

TEST(IDProviderTest, ProcedureRowsByName) {
  Fixture f;
  f.Start();
  const uint64_t want = IdOfDigest("exec usp_x");
  const QueryIdAnswer a = Procedure(*f.p, "123|5|usp_x");
  EXPECT_EQ(a.id, want);
  EXPECT_EQ(a.verb, "exec");
  // The same name in another database: the same identifier, announced once
  // per distinct procedure text (the digest queue drops the repeat).
  EXPECT_EQ(Procedure(*f.p, "456|9|usp_x").id, want);
  EXPECT_EQ(Procedure(*f.p, "123|5|usp_x").id, want);
  const auto got = f.notified.Got();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].first, want);
  EXPECT_EQ(got[0].second, "exec usp_x");
  // Texts that do not split into three non-empty parts: 0, nothing cached
  // or announced, no fetch.
  for (std::string_view bad : {"123|5|", "123|usp_x", "|5|usp_x", "123||usp_x", "1|2|3|4"}) {
    EXPECT_EQ(Procedure(*f.p, bad).id, 0u) << bad;
  }
  EXPECT_EQ(f.notified.Got().size(), 2u);
  EXPECT_EQ(f.p->ReadySize(), 2u);
  EXPECT_EQ(f.server.TotalFetches(), 0);
  // A row with neither a hash nor a procedure text.
  EXPECT_EQ(f.p->ID(StatsRowKey{}).id, 0u);
}

// A text that cannot be fetched: 0 (cached, no new fetch) until an ageing
// pass at least 600 s later lets it be tried again; after the fourth
// failure it is a permanent error that is never fetched again.
TEST(IDProviderTest, FailedFetchesRetryAfterAgeingAndBecomePermanent) {
  Fixture f;
  f.Start();
  uint32_t now = 100;
  f.uptime = now;
  for (int attempt = 1; attempt <= 4; ++attempt) {
    SCOPED_TRACE(attempt);
    EXPECT_EQ(Statement(*f.p, 0x99, Handle(9)).id, 0u);
    EXPECT_EQ(Statement(*f.p, 0x99, Handle(9)).id, 0u);
    EXPECT_EQ(f.server.Fetches(9), attempt);
    // Too early for a retry: the failure stays cached.
    f.AgeAt(now + 599);
    EXPECT_EQ(Statement(*f.p, 0x99, Handle(9)).id, 0u);
    EXPECT_EQ(f.server.Fetches(9), attempt);
    now += 601;
    f.AgeAt(now);
  }
  EXPECT_EQ(f.p->PermaErrors(), 1u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Statement(*f.p, 0x99, Handle(9)).id, 0u);
  EXPECT_EQ(f.server.Fetches(9), 4);
  const auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 4u);  // only passes that removed something log
  EXPECT_EQ(lines[0], "IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; 0 perma-errors [0 new]");
  EXPECT_EQ(lines[3], "IDProvider discarded 0+1=1 items [0+1=1 -> 0+0=0]; 1 perma-errors [1 new]");
}

// A fetch error and a text that digests to nothing: the error is retried
// like a missing text; the empty digest never.
TEST(IDProviderTest, EmptyDigestIsPermanentAtOnce) {
  Fixture f;
  {
    base::MutexLock lock(f.server.mu);
    f.server.texts[Handle(3)] = "   ";
    f.server.texts[Handle(4)] = "!error";
    f.server.texts[Handle(5)] = "";
  }
  f.Start();
  EXPECT_EQ(Statement(*f.p, 0x3, Handle(3)).id, 0u);
  EXPECT_EQ(Statement(*f.p, 0x4, Handle(4)).id, 0u);
  EXPECT_EQ(Statement(*f.p, 0x5, Handle(5)).id, 0u);
  EXPECT_EQ(f.p->PermaErrors(), 1u);
  f.AgeAt(5000);
  EXPECT_EQ(Statement(*f.p, 0x3, Handle(3)).id, 0u);
  EXPECT_EQ(Statement(*f.p, 0x4, Handle(4)).id, 0u);
  EXPECT_EQ(Statement(*f.p, 0x5, Handle(5)).id, 0u);
  EXPECT_EQ(f.server.Fetches(3), 1);
  EXPECT_EQ(f.server.Fetches(4), 2);
  EXPECT_EQ(f.server.Fetches(5), 2);
  EXPECT_TRUE(f.notified.Got().empty());
}

// Answers age out only when the cache holds 20000 entries and they went
// unused for 4200 s; a use refreshes them.
TEST(IDProviderTest, AnswersAgeOutOnlyInALargeIdleCache) {
  Fixture f;
  f.Start();
  f.uptime = 10;
  for (int i = 0; i < 19999; ++i) Procedure(*f.p, "1|1|p" + std::to_string(i));
  f.AgeAt(5000);
  EXPECT_EQ(f.p->ReadySize(), 19999u);  // below the size limit: nothing goes
  EXPECT_TRUE(f.Lines().empty());

  Procedure(*f.p, "1|1|p19999");  // 20000 entries now
  Procedure(*f.p, "1|1|p0");      // used again at 5000
  // Cut-off 4999: the entries last used at 10 go, those used at 5000 stay.
  f.AgeAt(5000 + 4199);
  EXPECT_EQ(f.p->ReadySize(), 2u);
  EXPECT_EQ(Procedure(*f.p, "1|1|p0").id, IdOfDigest("exec p0"));
  const auto lines = f.Lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0], "IDProvider discarded 19998+0=19998 items [20000+0=20000 -> 2+0=2]");
}

// A batch answers each row as ID would, across the 64-row chunks it is
// taken in: cached answers, a new hash asked for twice (one fetch), a cached
// failure (no new fetch), procedure rows new and cached, rows with nothing
// to go by.
TEST(IDProviderTest, IDsAnswersEachRowAsIDWould) {
  Fixture f;
  {
    base::MutexLock lock(f.server.mu);
    f.server.texts[Handle(1)] = "SELECT a FROM t";
    f.server.texts[Handle(2)] = "DELETE FROM t";
  }
  f.Start();
  const uint64_t sel = IdOfDigest("SELECT a FROM t");
  const uint64_t del = IdOfDigest("DELETE FROM t");
  const uint64_t proc = IdOfDigest("exec usp_x");
  ASSERT_EQ(Statement(*f.p, 0x1, Handle(1)).id, sel);
  ASSERT_EQ(Statement(*f.p, 0x9, Handle(9)).id, 0u);  // no text: a cached failure

  const std::vector<uint8_t> h1 = Handle(1), h2 = Handle(2), h9 = Handle(9);
  std::vector<StatsRowKey> rows(70);
  std::vector<std::pair<uint64_t, std::string>> want(70, {sel, "select"});
  for (auto& r : rows) {
    r.query_hash = 0x1;
    r.sql_handle = h1;
  }
  auto statement = [&](size_t i, uint64_t hash, const std::vector<uint8_t>& h, uint64_t id,
                       std::string verb) {
    rows[i].query_hash = hash;
    rows[i].sql_handle = h;
    want[i] = {id, verb};
  };
  auto procedure = [&](size_t i, std::string_view text, uint64_t id, std::string verb) {
    rows[i] = StatsRowKey{};
    rows[i].exec_sp = text;
    want[i] = {id, verb};
  };
  statement(3, 0x2, h2, del, "delete");
  statement(66, 0x2, h2, del, "delete");  // in the second chunk, cached by then
  statement(10, 0x9, h9, 0, "");
  procedure(20, "123|5|usp_x", proc, "exec");
  procedure(65, "456|9|usp_x", proc, "exec");
  procedure(68, "123|5|usp_x", proc, "exec");
  procedure(30, "1|2|", 0, "");
  rows[40] = StatsRowKey{};
  want[40] = {0, ""};

  std::vector<QueryIdAnswer> got(rows.size());
  f.p->IDs(rows, got);
  for (size_t i = 0; i < rows.size(); ++i) {
    EXPECT_EQ(got[i].id, want[i].first) << i;
    EXPECT_EQ(got[i].verb, want[i].second) << i;
  }
  EXPECT_EQ(f.server.Fetches(1), 1);
  EXPECT_EQ(f.server.Fetches(2), 1);
  EXPECT_EQ(f.server.Fetches(9), 1);
  const auto notified = f.notified.Got();
  ASSERT_EQ(notified.size(), 4u);  // SELECT, DELETE, and the procedure per database
  EXPECT_EQ(notified[1].first, del);
  EXPECT_EQ(notified[2].first, proc);
  EXPECT_EQ(notified[3].first, proc);
}

// The answers a batch finds cached are refreshed as ID refreshes them, so
// the ageing pass keeps them.
TEST(IDProviderTest, IDsRefreshesTheAnswersItFinds) {
  Fixture f;
  f.Start();
  f.uptime = 10;
  for (int i = 0; i < 20000; ++i) Procedure(*f.p, "1|1|p" + std::to_string(i));
  f.uptime = 5000;
  std::vector<std::string> texts = {"1|1|p0", "1|1|p7", "1|1|p20000"};
  std::vector<StatsRowKey> rows(texts.size());
  for (size_t i = 0; i < texts.size(); ++i) rows[i].exec_sp = texts[i];
  std::vector<QueryIdAnswer> got(rows.size());
  f.p->IDs(rows, got);
  EXPECT_EQ(got[1].id, IdOfDigest("exec p7"));
  f.AgeAt(5000 + 4199);
  EXPECT_EQ(f.p->ReadySize(), 3u);
}

TEST(IDProviderTest, AfterCloseNothingIsFetchedAndNobodyWaits) {
  Fixture f;
  base::Signal gate;
  f.server.gate = &gate;
  {
    base::MutexLock lock(f.server.mu);
    f.server.texts[Handle(1)] = "SELECT 1";
    f.server.texts[Handle(2)] = "SELECT 2";
  }
  f.Start();
  QueryIdAnswer held, queued;
  std::thread t1([&] { held = Statement(*f.p, 1, Handle(1)); });
  while (f.server.started.load() == 0) std::this_thread::yield();
  // A second hash queued behind the held fetch.
  std::thread t2([&] { queued = Statement(*f.p, 2, Handle(2)); });
  std::thread closer([&] { f.p->Close(); });
  gate.Fire();
  closer.join();
  t1.join();
  t2.join();
  EXPECT_NE(held.id, 0u);  // the fetch in progress finished
  // The queued request was either fetched before the worker saw the close
  // or abandoned; it never hangs. Nothing more is fetched after Close.
  const int fetched = f.server.TotalFetches();
  EXPECT_LE(fetched, 2);
  EXPECT_EQ(Statement(*f.p, 3, Handle(3)).id, 0u);
  EXPECT_EQ(Statement(*f.p, 1, Handle(1)).id, held.id);  // the cache still answers
  EXPECT_EQ(f.server.TotalFetches(), fetched);
}

TEST(IDProviderTest, NeedsAFetcher) {
  auto p = IDProvider::New({});
  ASSERT_FALSE(p.has_value());
}

}  // namespace
}  // namespace zi::queries
