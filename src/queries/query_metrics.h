// The query statistics poller "GetQueryMetrics": per-query throughput and
// CPU time from the server's plan cache, without seeing the queries run.
//
// Once a second it reads the statement and procedure statistics of the plans
// executed since a minute before its watermark (the latest execution time it
// has seen), compares each row's cumulative counters with the values of the
// same plan last time, and turns the differences into per-query, per-verb
// and total points. The query ID provider attributes each row to the query
// identifier its digest is known by and announces new digests.
//
// The first tick only fills the table of previous values; from the second
// on a plan contributes when it was seen before, or when it was created after
// the poller started (its whole counters are new).
//
// The previous-values table is bounded: a plan absent from the results for
// longer than kPrevAbsentLimit (the 60-second overlap of the statistics
// query plus a minute) can only come back after new executions, so its
// entry is dropped; and when the table still holds more than
// `prev_max_entries` plans the ones seen longest ago go. Each drop raises a
// horizon: a plan the poller does not know contributes only if it was
// created after that horizon too, so a dropped plan that comes back is
// taken as a new baseline rather than counted from zero. Within a tick the
// table grows to at most twice the bound; further new plans are not stored
// (as if dropped at once). Drops are counted
// in "agents.kx_mssql_metrics.qc.prev_dropped_count" on the tick they
// happen.
//
// Thread-safety: a poller belongs to the one task that runs it; the
// provider's worker runs beside it (see query_id_provider.h).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "digest/settings.h"
#include "health/checkin.h"
#include "log/logerr.h"
#include "mssql/collector.h"
#include "queries/prev_table.h"
#include "queries/query_id_provider.h"
#include "queries/u64_map.h"
#include "tds/db.h"
#include "telemetry/telemetry.h"

namespace zi::queries {

class DigestQueue;

inline constexpr std::string_view kQueryMetricsName = "GetQueryMetrics";

inline constexpr std::string_view kStartWatermarkSql =
    "SELECT ISNULL(MAX(last_execution_time),GETDATE()) FROM sys.dm_exec_query_stats";

inline constexpr std::string_view kQueryStatsSql =
    "SELECT sql_handle, statement_start_offset, statement_end_offset, CONVERT(varchar(16), "
    "query_hash, 2), creation_time, last_execution_time, execution_count, total_worker_time FROM "
    "sys.dm_exec_query_stats WHERE last_execution_time > @p1 AND query_hash <> 0 UNION ALL SELECT "
    "0x, 0, 0, CONCAT(LTRIM(STR(object_id)), '|', LTRIM(STR(database_id)), '|', "
    "LEFT(ISNULL(OBJECT_NAME(object_id, database_id),'unknown'),64)), cached_time, "
    "last_execution_time, execution_count, total_worker_time FROM sys.dm_exec_procedure_stats "
    "WHERE last_execution_time > @p1 AND database_id <> 32767";

// How far before the watermark the statistics query reads.
inline constexpr base::Duration kOverlap = std::chrono::seconds(60);

// The previous-values table's bounds.
inline constexpr base::Duration kPrevAbsentLimit = std::chrono::seconds(120);
inline constexpr size_t kPrevMaxEntries = 500000;
// Absent plans are looked for every this many ticks (and whenever the
// table is over its size).
inline constexpr uint64_t kPrevSweepEveryTicks = 10;

inline constexpr std::string_view kDroppedPrevMetric =
    "agents.kx_mssql_metrics.qc.prev_dropped_count";

struct QueryMetricsEnv {
  // Host number, query comment and the error reporter's loggers.
  mssql::CollectorEnv collector;
  // Measures each tick's work (the real clock when null).
  base::Clock* clock = nullptr;
  // The info-level logger of the start watermark line (the process logger
  // when empty).
  std::function<void(std::string_view)> log_info;
  // The digest switches of the provider (digest::DefaultSettings() when null).
  const digest::Settings* digest_settings = nullptr;
  // Builds the query ID provider; by default an IDProvider fetching texts
  // over the poller's handle and announcing digests to the digest queue.
  std::function<std::unique_ptr<QueryIDProvider>(tds::DB& db, DigestQueue* digests)> new_provider;
  size_t prev_max_entries = kPrevMaxEntries;
};

// The per-tick row counters.
struct RowCounts {
  uint64_t read = 0;
  uint64_t valid = 0;
  uint64_t stale = 0;
  uint64_t invalid_precond = 0;
  uint64_t invalid_queryhash = 0;
  uint64_t invalid_stmttype = 0;
  uint64_t invalid_queryid = 0;
  uint64_t invalid_psqueryid = 0;
};

// Runs kStartWatermarkSql after `query_comment`: the latest execution time
// in the plan cache, or the server's time when it is empty.
base::Result<base::Time> ReadStartWatermark(tds::DB& db, std::string_view query_comment);

class QueryMetricsPoller {
 public:
  // `db` and `provider` must outlive the poller. `start_watermark` is what
  // ReadStartWatermark gave.
  QueryMetricsPoller(tds::DB& db, QueryIDProvider& provider, const QueryMetricsEnv& env,
                     base::Time start_watermark);

  // One tick at `t`: the Sample to send. An error leaves the table as the
  // rows read so far made it; the watermark keeps what they raised.
  base::Result<telemetry::Sample> Tick(base::Time t);

  base::Time Watermark() const { return watermark_; }
  base::Time StartWatermark() const { return start_watermark_; }
  const RowCounts& Counts() const { return counts_; }
  size_t PrevSize() const { return prev_.size(); }
  // The most plans the table held at any moment, ticks included.
  size_t PrevPeak() const { return prev_peak_; }
  const std::string& StatsQueryText() const { return stats_query_; }

 private:
  struct Observation {
    double execution_count = 0;
    double total_worker_time_us = 0;
  };

  // A row that passed the checks, waiting for its identifier. It owns its
  // bytes: the row it came from is gone by the time it is looked up.
  struct Pending {
    bool statement = false;
    uint64_t query_hash = 0;
    std::string exec_sp;
    std::string sql_handle;
    int64_t statement_start_offset = 0;
    int64_t statement_end_offset = 0;
    int64_t creation_ns = 0;
    PrevTable::Counters counters;
  };
  // Rows are looked up this many at a time.
  static constexpr size_t kBatch = 64;
  // A handle or procedure text longer than this (the server's columns hold
  // at most 64 and about 90 bytes) is not queued: the batch bounds the
  // memory it holds whatever the server sends.
  static constexpr size_t kMaxQueuedBytes = 256;

  // Checks the row and queues it for Flush.
  base::Result<void> Row(const tds::RowIter& rows, int64_t tick_s);
  // Identifies the queued rows and compares them with their previous values.
  void Flush(int64_t tick_s);
  // Counts the identified row and compares it with the plan's previous
  // values.
  void Apply(bool statement, const PrevTable::Key& plan, const PrevTable::Counters& now,
             const QueryIdAnswer& answer, int64_t tick_s);
  // Drops absent plans, then the oldest over the size bound; returns how
  // many went.
  size_t Sweep(int64_t tick_s, bool force);

  tds::DB& db_;
  QueryIDProvider& provider_;
  const uint64_t host_;
  base::Clock& clock_;
  const size_t prev_max_entries_;
  const std::string stats_query_;

  base::Time watermark_;
  const base::Time start_watermark_;
  // Plans created up to here that the poller does not know may have been
  // dropped from the table; they do not contribute on their first sighting.
  base::Time horizon_{};
  // Plans of this tick kept out of a table already at twice its bound.
  size_t refused_ = 0;
  size_t prev_peak_ = 0;
  bool first_tick_ = true;
  uint64_t ticks_ = 0;

  // Time spent waiting for the provider since it was last given back to the
  // statement's deadline; given back once it reaches kGiveBackAtLeast, and
  // at most kGiveBackAtMost per tick (20,000 new texts at 15 ms each).
  std::chrono::steady_clock::duration held_{};
  static constexpr std::chrono::milliseconds kGiveBackAtLeast{10};
  static constexpr std::chrono::minutes kGiveBackAtMost{5};

  PrevTable prev_;
  U64Map<Observation> by_id_;
  std::unordered_map<std::string, Observation> by_verb_;
  RowCounts counts_;
  // The rows queued since the last Flush: the first pending_n_ of pending_,
  // whose strings keep their capacity from batch to batch.
  std::vector<Pending> pending_;
  size_t pending_n_ = 0;
  std::vector<StatsRowKey> keys_;
  std::vector<QueryIdAnswer> answers_;
};

// The poller task's body: runs until `ticks` closes, or returns after a
// failure of the start watermark query or of the first tick. Puts one Sample
// per tick on `samples` and marks `state` OK or Error (empty text) per tick;
// errors go to the rate-limited reporter "GetQueryMetrics error".
void GetQueryMetrics(base::Chan<telemetry::Sample>& samples, DigestQueue* digests,
                     base::Chan<base::Time>& ticks, tds::DB& db, health::checkin::State& state,
                     const QueryMetricsEnv& env);

}  // namespace zi::queries
