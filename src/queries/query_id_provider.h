// The query ID provider: maps the server's identifiers of cached queries to
// the agent's 64-bit query identifiers, the ones the digests are known by.
//
// A statement row is known by its query hash: the provider fetches the text
// behind the row's SQL handle once, digests it and derives the identifier
// from the digest. A procedure row ("<object id>|<database id>|<name>") is
// known by a hash of that text and digested as "exec <name>" without asking
// the server, so the same procedure in two databases shares one identifier.
// Every identifier made is announced once to `notify` (the digest queue).
//
// Answers are cached; a failed fetch is cached as identifier 0 and tried
// again after an ageing pass (every 15 minutes, at least 600 seconds after
// the failure), four times at most; a text that digests to nothing is never
// tried again. Answers are aged out only when the cache is large (20000
// entries) and they went unused for 70 minutes.
//
// Thread-safety: ID, IDs and Close may be called from any thread. mu_ guards the
// three maps and the closed flag; it is never held while a text is fetched
// or while a caller waits for a pending answer. It is held while a
// procedure name is digested and announced, so `notify` must not call back
// into the provider. Texts are fetched by one worker thread, one at a time.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "digest/settings.h"
#include "queries/u64_map.h"
#include "tds/db.h"

namespace zi::queries {

class DigestQueue;

// The statement that reads the text behind a SQL handle (@p1), after the
// agent's query comment.
inline constexpr std::string_view kSqlTextQuery =
    "SELECT text FROM sys.dm_exec_sql_text(@p1) WHERE text IS NOT NULL";

// The action the text fetches are timed as, and its expected maximum.
inline constexpr std::string_view kFetchTextAction = "Fetch query text";
inline constexpr base::Duration kFetchTextMaxExpected = std::chrono::seconds(4);

// What the provider needs of one statistics row.
struct StatsRowKey {
  uint64_t query_hash = 0;              // 0 for a procedure row
  std::string_view exec_sp;             // "<object id>|<database id>|<name>" for a procedure row
  std::span<const uint8_t> sql_handle;  // empty for a procedure row
  int64_t statement_start_offset = 0;
  int64_t statement_end_offset = 0;
};

struct QueryIdAnswer {
  uint64_t id = 0;  // 0: no identifier can be given
  std::string verb;
};

class QueryIDProvider {
 public:
  virtual ~QueryIDProvider() = default;
  // The row's query identifier and verb; may block until the worker has
  // fetched a new statement's text. After Close it answers from the cache
  // only and never waits.
  virtual QueryIdAnswer ID(const StatsRowKey& row) = 0;
  // answers[i] = ID(rows[i]) for each row in turn; spans of equal length.
  // A provider may answer the rows it has cached all at once.
  virtual void IDs(std::span<const StatsRowKey> rows, std::span<QueryIdAnswer> answers) {
    for (size_t i = 0; i < rows.size() && i < answers.size(); ++i) answers[i] = ID(rows[i]);
  }
  // Stops the worker; callers waiting for an answer get 0. Idempotent.
  virtual void Close() = 0;
};

// Reads the text behind a SQL handle: the text, std::nullopt when the server
// has none (no row), or the error of the statement.
using TextFetcher =
    std::function<base::Result<std::optional<std::string>>(std::span<const uint8_t> handle)>;

// kSqlTextQuery after `query_comment` on `db`, the handle passed as @p1.
TextFetcher DbTextFetcher(tds::DB& db, std::string query_comment);

// Receives each new identifier with its digest text.
using DigestNotify = std::function<void(uint64_t id, std::string_view digest)>;

// Offers the identifier and digest to `queue` (nothing when null), with the
// record's other fields left empty.
DigestNotify DigestQueueNotify(DigestQueue* queue);

// The ageing pass's period and its limits.
inline constexpr base::Duration kAgeingPeriod = std::chrono::seconds(900);
inline constexpr uint32_t kAnswerMaxIdleSecs = 4200;
inline constexpr size_t kAnswerAgeingMinEntries = 20000;
inline constexpr uint32_t kFailureRetrySecs = 600;
inline constexpr uint8_t kMaxFetchFailures = 4;
inline constexpr size_t kRequestQueueCapacity = 200;

struct IDProviderOptions {
  TextFetcher fetch;  // required
  DigestNotify notify;
  // The digest switches; digest::DefaultSettings() when null.
  const digest::Settings* settings = nullptr;
  // Seconds of process uptime (base::uptime::Get when empty).
  std::function<uint32_t()> uptime;
  // Paces the ageing pass (the real clock when null).
  base::Clock* clock = nullptr;
  // The info-level logger of the ageing line (the process logger when empty).
  std::function<void(std::string_view)> log_info;
  // Times each fetch as kFetchTextAction (health::action::Start when empty);
  // the returned object's destruction ends the timing.
  std::function<std::shared_ptr<void>()> start_fetch_timer;
};

class IDProvider final : public QueryIDProvider {
 public:
  // Starts the worker. Fails without a fetcher.
  static base::Result<std::unique_ptr<IDProvider>> New(IDProviderOptions options);
  ~IDProvider() override;
  IDProvider(const IDProvider&) = delete;
  IDProvider& operator=(const IDProvider&) = delete;

  QueryIdAnswer ID(const StatsRowKey& row) override;
  // The cached answers under one lock and one uptime reading, then the
  // others one by one as ID gives them.
  void IDs(std::span<const StatsRowKey> rows, std::span<QueryIdAnswer> answers) override;
  void Close() override;

  // For tests and diagnostics: ageing passes done so far, and a wait until
  // at least `n` are done or the worker has stopped.
  uint64_t AgeingPasses();
  void WaitForAgeingPasses(uint64_t n);
  // Entries in the answer cache and hashes whose failure count reached the
  // limit.
  size_t ReadySize();
  size_t PermaErrors();
  // Callers waiting for a pending answer now.
  int Waiters() const { return waiters_.load(); }

 private:
  struct Data {
    std::string verb;
    uint64_t id = 0;
    uint32_t lastseen = 0;
  };
  struct Node {
    uint64_t id = 0;
    std::string verb;
    base::Signal ready;
  };
  struct Request {
    uint64_t hash = 0;
    std::vector<uint8_t> handle;
    std::shared_ptr<Node> node;
  };

  explicit IDProvider(IDProviderOptions options);
  QueryIdAnswer StatementID(const StatsRowKey& row);
  QueryIdAnswer ProcedureID(const StatsRowKey& row);
  void Run();
  void Fetch(Request& req);
  void Age();
  void Abandon();
  uint32_t Now() const { return uptime_(); }

  const IDProviderOptions options_;
  const digest::Settings& settings_;
  const std::function<uint32_t()> uptime_;
  base::Clock& clock_;

  base::Mutex mu_;  // guards the maps and closed_; before the digest queue's lock
  std::unordered_map<uint64_t, std::shared_ptr<Node>> pending_ ZI_GUARDED_BY(mu_);
  U64Map<Data> ready_ ZI_GUARDED_BY(mu_);
  std::unordered_map<uint64_t, uint8_t> failed_ ZI_GUARDED_BY(mu_);
  bool closed_ ZI_GUARDED_BY(mu_) = false;
  uint64_t ageing_passes_ ZI_GUARDED_BY(mu_) = 0;
  std::condition_variable ageing_cv_;

  std::atomic<int> waiters_{0};
  base::Chan<Request> requests_{kRequestQueueCapacity};
  base::Signal quit_;
  std::thread worker_;
};

}  // namespace zi::queries
