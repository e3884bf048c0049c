/*
 * Turns statistics rows into query identifiers along two paths that share one answer cache. A
 * procedure row is digested on the calling thread, while an uncached statement row joins or
 * creates a pending node, queues a request and blocks on the node's signal. One worker loop serves
 * quit, requests and the ageing ticker, so a fetch and an ageing pass cannot overlap. A node
 * leaves the pending map through Fetch, which publishes an answer, or through Abandon, which
 * releases the waiters when the worker stops.
 */
#include "queries/query_id_provider.h"

#include <algorithm>
#include <array>
#include <condition_variable>

#include "api/records.h"
#include "base/format.h"
#include "base/hash.h"
#include "base/uptime.h"
#include "digest/mssql.h"
#include "health/action.h"
#include "log/log.h"
#include "queries/digest_queue.h"
#include "task/launcher.h"

namespace zi::queries {

TextFetcher DbTextFetcher(tds::DB& db, std::string query_comment) {
  const std::string text = query_comment + std::string(kSqlTextQuery);
  // The query text is copied into the closure, but db is held by reference and must outlive the
  // fetcher.
  return [&db, text](std::span<const uint8_t> handle) -> base::Result<std::optional<std::string>> {
    std::string out;
    const std::string_view bytes(reinterpret_cast<const char*>(handle.data()), handle.size());
    auto r = db.QueryRow(text, {tds::Value::Bytes(bytes)}, {&out});
    if (!r) {
      // No row is a successful empty result here, not an error; Fetch nevertheless caches both as
      // identifier 0 and retries them alike.
      if (tds::IsNoRows(r.error())) return std::optional<std::string>();
      return std::unexpected(std::move(r.error()));
    }
    return std::optional<std::string>(std::move(out));
  };
}

DigestNotify DigestQueueNotify(DigestQueue* queue) {
  return [queue](uint64_t id, std::string_view digest) {
    api::Query q;
    q.id = id;
    q.digest = std::string(digest);
    (void)QueueQueryDigest(queue, std::move(q));
  };
}

namespace {

// Ends the action timer's run when the fetch is over.
struct ActionRun {
  std::unique_ptr<health::action::Timer> timer;
  ~ActionRun() {
    if (timer) (void)timer->Done();
  }
};

// The shared_ptr<void> keeps the deleter of ActionRun, so dropping the last untyped copy still
// runs the destructor that calls Done.
std::shared_ptr<void> StartActionTimer() {
  auto run = std::make_shared<ActionRun>();
  run->timer = health::action::Start(kFetchTextAction, kFetchTextMaxExpected, base::Duration(0));
  return run;
}

}  // namespace

base::Result<std::unique_ptr<IDProvider>> IDProvider::New(IDProviderOptions options) {
  if (!options.fetch) return base::Fail("query ID provider: no text fetcher");
  std::unique_ptr<IDProvider> p(new IDProvider(std::move(options)));
  // Started only after construction, so Run sees every member set. The raw pointer relies on the
  // destructor's Close joining the thread.
  p->worker_ = std::thread([raw = p.get()] {
    task::NameThisThread("IDProvider");
    raw->Run();
  });
  return p;
}

// The later members are initialised from options_, so options_ must stay declared before them in
// the class.
IDProvider::IDProvider(IDProviderOptions options)
    : options_(std::move(options)),
      settings_(options_.settings ? *options_.settings : digest::DefaultSettings()),
      uptime_(options_.uptime ? options_.uptime : [] { return base::uptime::Get(); }),
      clock_(options_.clock ? *options_.clock : base::Clock::Real()) {}

IDProvider::~IDProvider() { Close(); }

void IDProvider::Close() {
  quit_.Fire();
  // The worker cannot join itself, as would happen if a callback it runs called Close. After a
  // join joinable() is false, so a later call skips it.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

namespace {

bool IsProcedureRow(const StatsRowKey& row) {
  // A zero hash together with a handle or an offset is neither kind of row, and ID gives it the
  // empty answer.
  return row.query_hash == 0 && !row.exec_sp.empty() && row.sql_handle.empty() &&
         row.statement_start_offset == 0 && row.statement_end_offset == 0;
}

}  // namespace

QueryIdAnswer IDProvider::ID(const StatsRowKey& row) {
  if (row.query_hash != 0) return StatementID(row);
  if (IsProcedureRow(row)) return ProcedureID(row);
  return {};
}

void IDProvider::IDs(std::span<const StatsRowKey> rows, std::span<QueryIdAnswer> answers) {
  // A tick asks for every row of the plan cache, nearly all of them cached:
  // one lock and one uptime reading per 64 rows instead of per row.
  constexpr size_t kChunk = 64;
  const size_t n = std::min(rows.size(), answers.size());
  std::array<uint64_t, kChunk> keys;
  for (size_t from = 0; from < n; from += kChunk) {
    const size_t to = std::min(n, from + kChunk);
    for (size_t i = from; i < to; ++i) {
      const StatsRowKey& r = rows[i];
      keys[i - from] = r.query_hash != 0   ? r.query_hash
                       : IsProcedureRow(r) ? base::QueryId(r.exec_sp)
                                           : 0;
    }
    // One bit per row limits kChunk to 64. Row 70 lies in the chunk starting at 64 and uses bit 6.
    uint64_t missed = 0;  // bit i - from: not cached
    {
      base::MutexLock lock(mu_);
      const uint32_t now = Now();
      // The index slots of the whole chunk are fetched at once rather than
      // one miss after another.
      for (size_t i = from; i < to; ++i) ready_.Prefetch(keys[i - from]);
      for (size_t i = from; i < to; ++i) {
        const uint64_t key = keys[i - from];
        Data* d = key != 0 ? ready_.Find(key) : nullptr;
        if (d == nullptr) {
          missed |= uint64_t{1} << (i - from);
          continue;
        }
        // As ID: a cached failure of a statement is not refreshed.
        if (d->id != 0 || rows[i].query_hash == 0) d->lastseen = now;
        answers[i].id = d->id;
        answers[i].verb = d->verb;
      }
    }
    // Runs after mu_ is released, because ID locks it again and may wait for the worker, which
    // needs it to publish.
    for (size_t i = from; i < to; ++i) {
      if (missed & (uint64_t{1} << (i - from))) answers[i] = ID(rows[i]);
    }
  }
}

QueryIdAnswer IDProvider::StatementID(const StatsRowKey& row) {
  const uint64_t h = row.query_hash;
  std::shared_ptr<Node> node;
  bool created = false;
  {
    base::MutexLock lock(mu_);
    if (Data* d = ready_.Find(h)) {
      // A failure keeps the time it was stored. Refreshing it on each hit would keep a frequently
      // asked query from ever reaching the retry age.
      if (d->id != 0) d->lastseen = Now();
      return {d->id, d->verb};
    }
    if (auto it = failed_.find(h); it != failed_.end() && it->second >= kMaxFetchFailures) {
      return {};
    }
    // Once closed nobody would answer a new request.
    if (closed_) return {};
    // The first caller for a hash creates the node and later ones share it, so concurrent callers
    // cause one fetch. The closed_ check under the same lock keeps nodes from being added after
    // Abandon has emptied the map.
    auto [it, inserted] = pending_.try_emplace(h);
    if (inserted) it->second = std::make_shared<Node>();
    node = it->second;
    created = inserted;
  }
  // Sent without mu_: if Send waited on a full queue while holding it, the worker could not finish
  // a fetch and make room. The handle is copied because the row only borrows its bytes.
  if (created) {
    // A closed queue means the worker has stopped; it completed the node
    // on its way out.
    (void)requests_.Send(
        Request{h, std::vector<uint8_t>(row.sql_handle.begin(), row.sql_handle.end()), node});
  }
  ++waiters_;
  node->ready.Wait();
  --waiters_;
  // Read without mu_, since the worker writes these fields before firing the signal and not
  // afterwards. The shared_ptr keeps the node alive once it has left pending_.
  return {node->id, node->verb};
}

QueryIdAnswer IDProvider::ProcedureID(const StatsRowKey& row) {
  const uint64_t key = base::QueryId(row.exec_sp);
  base::MutexLock lock(mu_);
  if (Data* d = ready_.Find(key)) {
    d->lastseen = Now();
    return {d->id, d->verb};
  }
  // "<object id>|<database id>|<name>", all three present.
  const size_t a = row.exec_sp.find('|');
  // For "5|7|dbo.p", a is 1, b is 3 and the digested text is "exec dbo.p". An empty part or a
  // third bar, as in "5||p" or "5|7|a|b", gives an empty answer that is not cached.
  if (a == std::string_view::npos || a == 0) return {};
  const size_t b = row.exec_sp.find('|', a + 1);
  if (b == std::string_view::npos || b == a + 1 || b + 1 >= row.exec_sp.size()) return {};
  const std::string_view name = row.exec_sp.substr(b + 1);
  if (name.find('|') != std::string_view::npos) return {};
  std::string text = "exec " + std::string(name);
  const digest::Result d = digest::Digest(text, settings_);
  const uint64_t id = base::QueryId(d.digest);
  // The key hashes the whole triple but the identifier comes from the digest, so "5|7|p" and
  // "9|8|p" are two entries with one identifier.
  ready_[key] = Data{d.verb, id, Now()};
  if (options_.notify) options_.notify(id, d.digest);
  return {id, d.verb};
}

void IDProvider::Run() {
  auto ticker = clock_.NewTicker(kAgeingPeriod);
  for (;;) {
    std::optional<Request> req;
    const int i =
        base::Select({quit_.Case(), base::OnRecv(requests_, req), base::OnReady(ticker->C())});
    if (i == 0) break;
    if (i == 1) {
      if (!req) break;
      Fetch(*req);
    } else {
      Age();
    }
  }
  ticker->Stop();
  Abandon();
}

void IDProvider::Fetch(Request& req) {
  std::shared_ptr<void> timer =
      options_.start_fetch_timer ? options_.start_fetch_timer() : StartActionTimer();
  auto text = options_.fetch(req.handle);
  // Stops the timing here so that digesting is not counted as fetch time.
  timer.reset();

  Node& n = *req.node;
  n.id = 0;
  bool permanent = false;
  std::string buf;
  std::string_view digest_text;
  if (text && *text && !(*text)->empty()) {
    buf = std::string(digest::StripParameterDeclaration(**text));
    const digest::Result d = digest::Digest(buf, settings_);
    if (d.digest.empty()) {
      // The text was read but has no digest, so the count goes straight to the limit and no ready_
      // entry is made; StatementID then answers from failed_.
      permanent = true;
    } else if (const uint64_t id = base::QueryId(d.digest); id != 0) {
      n.id = id;
      n.verb = d.verb;
      digest_text = d.digest;
    }
  }
  {
    // Removing the pending node and storing the outcome under one lock leaves no gap in which
    // another caller would start a second fetch.
    base::MutexLock lock(mu_);
    pending_.erase(req.hash);
    if (permanent) {
      failed_[req.hash] = kMaxFetchFailures;
    } else {
      ready_[req.hash] = Data{n.verb, n.id, Now()};
      if (n.id != 0) failed_.erase(req.hash);
    }
  }
  // The digest is queued before the caller gets the identifier, so it is on
  // its way to the service before a metric names it.
  if (n.id != 0 && options_.notify) options_.notify(n.id, digest_text);
  n.ready.Fire();
}

void IDProvider::Age() {
  const uint32_t u = Now();
  std::string line;
  {
    base::MutexLock lock(mu_);
    const size_t n = ready_.size();
    // At uptime 10000 with 25000 entries the cut is 5800, so an answer last seen at 5799 goes.
    // Below 20000 entries the cut is 0 and no answer goes. The comparison with u also prevents
    // unsigned wrap-around early in the process; n counts cached failures too.
    const uint32_t answer_cut =
        (u > kAnswerMaxIdleSecs && n >= kAnswerAgeingMinEntries) ? u - kAnswerMaxIdleSecs : 0;
    const uint32_t failure_cut = u > kFailureRetrySecs ? u - kFailureRetrySecs : 0;
    size_t answers = 0, failures = 0, answers_gone = 0, failures_gone = 0, new_perma = 0;
    // The predicate only decides and counts; the failures it lets go are
    // charged to failed_ afterwards, still under the lock.
    std::vector<uint64_t> retry;
    ready_.EraseIf([&](uint64_t hash, const Data& d) {
      if (d.id != 0) {
        ++answers;
        if (d.lastseen >= answer_cut) return false;
        ++answers_gone;
        return true;
      }
      ++failures;
      if (d.lastseen >= failure_cut) return false;
      ++failures_gone;
      retry.push_back(hash);
      return true;
    });
    for (uint64_t hash : retry) {
      // Eviction from ready_ is what lets the next ID call fetch again. Each evicted failure adds
      // one, so after the fourth the count is 4 and StatementID stops asking.
      uint8_t& count = failed_[hash];
      if (count < kMaxFetchFailures) {
        ++count;
        if (count == kMaxFetchFailures) ++new_perma;
      }
    }
    if (ready_.size() != n) {
      line =
          base::Sprintf("IDProvider discarded %d+%d=%d items [%d+%d=%d -> %d+%d=%d]", answers_gone,
                        failures_gone, answers_gone + failures_gone, answers, failures, n,
                        answers - answers_gone, failures - failures_gone, ready_.size());
      if (!failed_.empty()) {
        size_t perma = 0;
        for (const auto& [h, c] : failed_) perma += c >= kMaxFetchFailures ? 1 : 0;
        line += base::Sprintf("; %d perma-errors [%d new]", perma, new_perma);
      }
    }
  }
  // Logged after mu_ is released, so a slow logger does not hold up callers.
  if (!line.empty()) {
    if (options_.log_info) {
      options_.log_info(line);
    } else {
      log::Println(line);
    }
  }
  {
    // Counted last, so a waiter that sees the new number knows the whole pass is done, logging
    // included.
    base::MutexLock lock(mu_);
    ++ageing_passes_;
  }
  ageing_cv_.notify_all();
}

void IDProvider::Abandon() {
  requests_.Close();
  std::vector<std::shared_ptr<Node>> waiting;
  while (auto r = requests_.TryRecv()) waiting.push_back(std::move(r->node));
  {
    base::MutexLock lock(mu_);
    closed_ = true;
    // This also catches a node whose caller has not reached Send yet. A queued node is normally in
    // pending_ as well and is then fired twice, so Fire must tolerate repeats.
    for (auto& [h, node] : pending_) waiting.push_back(node);
    pending_.clear();
    // Answers of 0 that are not cached: the caller sees "no identifier".
    for (auto& node : waiting) node->ready.Fire();
  }
  ageing_cv_.notify_all();
}

uint64_t IDProvider::AgeingPasses() {
  base::MutexLock lock(mu_);
  return ageing_passes_;
}

void IDProvider::WaitForAgeingPasses(uint64_t n) {
  base::UniqueLock lock(mu_);
  // closed_ ends the wait too, since a stopped worker makes no further passes.
  ageing_cv_.wait(lock.native(), [&]() ZI_REQUIRES(mu_) { return ageing_passes_ >= n || closed_; });
}

size_t IDProvider::ReadySize() {
  base::MutexLock lock(mu_);
  return ready_.size();
}

size_t IDProvider::PermaErrors() {
  base::MutexLock lock(mu_);
  size_t n = 0;
  // Counts exhausted retries as well as texts that had no digest.
  for (const auto& [h, c] : failed_) n += c >= kMaxFetchFailures ? 1 : 0;
  return n;
}

}  // namespace zi::queries
