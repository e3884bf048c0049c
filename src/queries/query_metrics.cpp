#include "queries/query_metrics.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "base/format.h"
#include "base/gotime.h"
#include "log/log.h"

namespace zi::queries {
namespace {

constexpr uint8_t kG = telemetry::kGauge;
// The points of every tick besides the per-query and per-verb ones: two
// totals, the dropped-plans count and nine row counts.
constexpr size_t kFixedPoints = 12;

// "host.queries.q." + 16 lower-case hexadecimal digits + suffix (".tput" or
// ".time_us"), written into `buf` of kQueryPointBytes: the busy server has
// tens of thousands of these every tick, so no string is built per name.
constexpr std::string_view kQueryPrefix = "host.queries.q.";
constexpr size_t kQueryPointBytes = kQueryPrefix.size() + 16 + 8;
std::string_view QueryPoint(char* buf, uint64_t id, std::string_view suffix) {
  static constexpr char kHex[] = "0123456789abcdef";
  char* p = buf;
  std::memcpy(p, kQueryPrefix.data(), kQueryPrefix.size());
  p += kQueryPrefix.size();
  for (int i = 15; i >= 0; --i, id >>= 4) p[i] = kHex[id & 0xf];
  std::memcpy(p + 16, suffix.data(), suffix.size());
  return std::string_view(buf, kQueryPrefix.size() + 16 + suffix.size());
}

int64_t Nanos(base::Time t) { return t.time_since_epoch().count(); }
base::Time FromNanos(int64_t ns) { return base::Time(base::Duration(ns)); }

base::Error ColumnError(size_t index, std::string_view name, std::string_view why) {
  return base::Error(base::Sprintf("sql: Scan error on column index %d, name %q: %s", int(index),
                                   std::string(name), std::string(why)),
                     base::ErrorKind::kInvalidArgument);
}

std::string_view ColumnName(const tds::RowIter& rows, size_t i) {
  const auto& cols = rows.ColumnInfo();
  return i < cols.size() ? std::string_view(cols[i].ColName) : std::string_view();
}

// An integer column; NULL reads as 0, which the row's checks then refuse.
base::Result<int64_t> IntColumn(const tds::RowIter& rows, size_t i) {
  const tds::Value& v = rows.Row()[i];
  if (v.IsNull()) return int64_t{0};
  if (v.kind == tds::ValueKind::kInt64) return v.i;
  int64_t out = 0;
  if (auto r = tds::ConvertInto(v, &out, i, ColumnName(rows, i)); !r) {
    return std::unexpected(std::move(r.error()));
  }
  return out;
}

// A text or binary column as bytes; NULL reads as empty.
base::Result<std::string_view> BytesColumn(const tds::RowIter& rows, size_t i) {
  const tds::Value& v = rows.Row()[i];
  if (v.IsNull()) return std::string_view();
  if (v.kind == tds::ValueKind::kBytes || v.kind == tds::ValueKind::kText) {
    return std::string_view(v.s);
  }
  return std::unexpected(ColumnError(i, ColumnName(rows, i), "expected text or bytes"));
}

// A date/time column; NULL reads as no time.
base::Result<std::optional<base::Time>> TimeColumn(const tds::RowIter& rows, size_t i) {
  const tds::Value& v = rows.Row()[i];
  if (v.IsNull()) return std::optional<base::Time>();
  if (v.kind != tds::ValueKind::kTimestamp) {
    return std::unexpected(ColumnError(i, ColumnName(rows, i), "expected a date/time"));
  }
  auto t = v.ts.ToTime();
  if (!t) {
    return std::unexpected(
        ColumnError(i, ColumnName(rows, i), "timestamp " + v.ts.String() + " out of range"));
  }
  return t;
}

// Up to 16 hexadecimal digits as a number; 0 when they are not.
uint64_t ParseQueryHash(std::string_view s) {
  if (s.empty() || s.size() > 16) return 0;
  uint64_t v = 0;
  for (const char c : s) {
    const unsigned lower = static_cast<unsigned char>(c) | 0x20u;
    unsigned d;
    if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (lower >= 'a' && lower <= 'f') {
      d = lower - 'a' + 10;
    } else {
      return 0;
    }
    v = v << 4 | d;
  }
  return v;
}

constexpr size_t kColumns = 8;

// The statistics columns of one row, in order. Left uninitialised: both
// readers set every field, and zeroing it first showed in the profile.
struct Fields {
  std::string_view handle;
  int64_t start_offset;
  int64_t end_offset;
  std::string_view fourth;
  std::optional<base::Time> creation;
  std::optional<base::Time> last;
  int64_t executions;
  int64_t worker_time;
};

// The row as the server sends it (or NULLs), read as ReadAnyKinds would
// read it but without a result per column: every row of every tick comes
// through here. False, with `f` partly filled, when a column needs the
// checks and conversions of ReadAnyKinds.
bool ReadCommonKinds(const std::vector<tds::Value>& r, Fields& f) {
  auto bytes = [](const tds::Value& v, std::string_view& out) {
    if (v.IsNull()) {
      out = {};
    } else if (v.kind == tds::ValueKind::kBytes || v.kind == tds::ValueKind::kText) {
      out = v.s;
    } else {
      return false;
    }
    return true;
  };
  auto integer = [](const tds::Value& v, int64_t& out) {
    if (v.IsNull()) {
      out = 0;
    } else if (v.kind == tds::ValueKind::kInt64) {
      out = v.i;
    } else {
      return false;
    }
    return true;
  };
  auto time = [](const tds::Value& v, std::optional<base::Time>& out) {
    if (v.IsNull()) {
      out.reset();
      return true;
    }
    if (v.kind != tds::ValueKind::kTimestamp) return false;
    out = v.ts.ToTime();
    return out.has_value();
  };
  return bytes(r[0], f.handle) && integer(r[1], f.start_offset) && integer(r[2], f.end_offset) &&
         bytes(r[3], f.fourth) && time(r[4], f.creation) && time(r[5], f.last) &&
         integer(r[6], f.executions) && integer(r[7], f.worker_time);
}

// Every column through the checked readers: conversions, and errors that
// name the column.
[[gnu::noinline]] base::Result<void> ReadAnyKinds(const tds::RowIter& rows, Fields& f) {
  auto handle = BytesColumn(rows, 0);
  if (!handle) return std::unexpected(std::move(handle.error()));
  auto start_offset = IntColumn(rows, 1);
  if (!start_offset) return std::unexpected(std::move(start_offset.error()));
  auto end_offset = IntColumn(rows, 2);
  if (!end_offset) return std::unexpected(std::move(end_offset.error()));
  auto fourth = BytesColumn(rows, 3);
  if (!fourth) return std::unexpected(std::move(fourth.error()));
  auto creation = TimeColumn(rows, 4);
  if (!creation) return std::unexpected(std::move(creation.error()));
  auto last = TimeColumn(rows, 5);
  if (!last) return std::unexpected(std::move(last.error()));
  auto executions = IntColumn(rows, 6);
  if (!executions) return std::unexpected(std::move(executions.error()));
  auto worker_time = IntColumn(rows, 7);
  if (!worker_time) return std::unexpected(std::move(worker_time.error()));
  f = Fields{*handle,   *start_offset, *end_offset, *fourth,
             *creation, *last,         *executions, *worker_time};
  return {};
}

}  // namespace

base::Result<base::Time> ReadStartWatermark(tds::DB& db, std::string_view query_comment) {
  base::Time t;
  auto r = db.QueryRow(std::string(query_comment) + std::string(kStartWatermarkSql), {}, {&t});
  if (!r) return std::unexpected(std::move(r.error()));
  return t;
}

QueryMetricsPoller::QueryMetricsPoller(tds::DB& db, QueryIDProvider& provider,
                                       const QueryMetricsEnv& env, base::Time start_watermark)
    : db_(db),
      provider_(provider),
      host_(env.collector.host),
      clock_(env.clock ? *env.clock : base::Clock::Real()),
      prev_max_entries_(std::max<size_t>(env.prev_max_entries, 1)),
      stats_query_(env.collector.query_comment + std::string(kQueryStatsSql)),
      watermark_(start_watermark),
      start_watermark_(start_watermark),
      pending_(kBatch),
      keys_(kBatch),
      answers_(kBatch) {}

base::Result<telemetry::Sample> QueryMetricsPoller::Tick(base::Time t) {
  const base::Time started = clock_.Now();
  const int64_t tick_s =
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  counts_ = RowCounts{};
  by_id_.Clear();
  by_verb_.clear();

  auto rows =
      db_.Query(stats_query_, {tds::Value::Time(tds::Timestamp::FromTime(watermark_ - kOverlap))});
  if (!rows) return std::unexpected(std::move(rows.error()));
  std::optional<base::Error> err;
  held_ = {};
  // At most kGiveBackAtMost in all: a server that streams new plans while
  // answering each text slowly would otherwise hold one tick open for ever.
  std::chrono::steady_clock::duration given{};
  while (rows->Next()) {
    if (auto r = Row(*rows, tick_s); !r) {
      err = std::move(r.error());
      break;
    }
    if (held_ >= kGiveBackAtLeast && given < kGiveBackAtMost) {
      const auto grant = std::min<std::chrono::steady_clock::duration>(std::exchange(held_, {}),
                                                                       kGiveBackAtMost - given);
      given += grant;
      if (auto r = rows->ExtendDeadline(std::chrono::duration_cast<base::Duration>(grant)); !r) {
        err = std::move(r.error());
        break;
      }
    }
  }
  // The rows read before a failure count as they would without it.
  Flush(tick_s);
  if (!err && rows->Err()) err = *rows->Err();
  if (auto r = rows->Close(); !r && !err) err = std::move(r.error());
  if (err) return std::unexpected(std::move(*err));

  telemetry::Sample s;
  s.Host = host_;
  s.Timestamp = mssql::TickTs(t);
  // Sized once: growing a table of tens of thousands of points step by step
  // costs more than the points themselves.
  s.Points.Reserve(2 * by_id_.size() + 2 * by_verb_.size() + kFixedPoints,
                   kQueryPointBytes * (2 * by_id_.size() + by_verb_.size() + kFixedPoints));
  double total_exec = 0, total_time = 0;
  // Every name below is distinct by construction (one per identifier, one
  // per verb, then fixed names of other prefixes), so they are appended
  // without a lookup.
  char name[kQueryPointBytes];
  for (const auto& [id, o] : by_id_) {
    s.Points.Append(QueryPoint(name, id, ".tput"), o.execution_count, kG);
    s.Points.Append(QueryPoint(name, id, ".time_us"), o.total_worker_time_us, kG);
    total_exec += o.execution_count;
    total_time += o.total_worker_time_us;
  }
  s.Points.Append("host.totals.queries.tput", total_exec, kG);
  s.Points.Append("host.totals.queries.time_us", total_time, kG);
  for (const auto& [verb, o] : by_verb_) {
    s.Points.Append("host.verbs." + verb + ".tput", o.execution_count, kG);
    s.Points.Append("host.verbs." + verb + ".time_us", o.total_worker_time_us, kG);
  }

  ++ticks_;
  const size_t dropped =
      std::exchange(refused_, 0) +
      Sweep(tick_s, ticks_ % kPrevSweepEveryTicks == 0 || prev_.size() > prev_max_entries_);
  if (dropped > 0) s.Points.Append(std::string(kDroppedPrevMetric), double(dropped), kG);

  const double time_us =
      double(std::chrono::duration_cast<std::chrono::microseconds>(clock_.Now() - started).count());
  s.Points.Append("agents.kx_mssql_metrics.qc.row_count", double(counts_.read), kG);
  s.Points.Append("agents.kx_mssql_metrics.qc.valid_row_count", double(counts_.valid), kG);
  s.Points.Append("agents.kx_mssql_metrics.qc.stale_row_count", double(counts_.stale), kG);
  s.Points.Append("agents.kx_mssql_metrics.qc.time_us", time_us, kG);
  s.Points.Append("agents.kx_mssql_metrics.qc.invalid_precond_row_count",
                  double(counts_.invalid_precond), kG);
  s.Points.Append("agents.kx_mssql_metrics.qc.invalid_queryhash_row_count",
                  double(counts_.invalid_queryhash), kG);
  s.Points.Append("agents.kx_mssql_metrics.qc.invalid_stmttype_row_count",
                  double(counts_.invalid_stmttype), kG);
  s.Points.Append("agents.kx_mssql_metrics.qc.invalid_queryid_row_count",
                  double(counts_.invalid_queryid), kG);
  s.Points.Append("agents.kx_mssql_metrics.qc.invalid_psqueryid_row_count",
                  double(counts_.invalid_psqueryid), kG);
  first_tick_ = false;
  return s;
}

base::Result<void> QueryMetricsPoller::Row(const tds::RowIter& rows, int64_t tick_s) {
  ++counts_.read;
  if (rows.Row().size() < kColumns) {
    return base::Fail(base::Sprintf("GetQueryMetrics: %d columns in the statistics result, want %d",
                                    rows.Row().size(), kColumns),
                      base::ErrorKind::kInvalidArgument);
  }
  Fields f;
  if (!ReadCommonKinds(rows.Row(), f)) {
    if (auto r = ReadAnyKinds(rows, f); !r) return r;
  }
  if (!f.last || !f.creation || *f.last < *f.creation || f.executions < 1 || f.worker_time < 1) {
    ++counts_.invalid_precond;
    return {};
  }

  const bool statement = !f.handle.empty() || f.start_offset != 0 || f.end_offset != 0;
  StatsRowKey key;
  if (statement) {
    if (f.fourth.size() != 16) {
      ++counts_.invalid_stmttype;
      return {};
    }
    key.query_hash = ParseQueryHash(f.fourth);
    if (key.query_hash == 0) {
      ++counts_.invalid_queryhash;
      return {};
    }
    if (*f.last > watermark_) watermark_ = *f.last;
  } else {
    key.exec_sp = mssql::TrimWhiteSpace(f.fourth);
  }
  key.sql_handle =
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(f.handle.data()), f.handle.size());
  key.statement_start_offset = f.start_offset;
  key.statement_end_offset = f.end_offset;
  const int64_t creation_ns = Nanos(*f.creation);
  const PrevTable::Counters now{f.executions, f.worker_time};

  if (key.sql_handle.size() > kMaxQueuedBytes || key.exec_sp.size() > kMaxQueuedBytes) {
    // Longer than any the server's columns hold: answered at once from the
    // row itself, so the queue never holds (or keeps room for) such values.
    Flush(tick_s);
    Apply(statement, PrevTable::Key{key.query_hash, key.exec_sp, creation_ns}, now,
          provider_.ID(key), tick_s);
    return {};
  }
  Pending& p = pending_[pending_n_];
  p.statement = statement;
  p.query_hash = key.query_hash;
  p.exec_sp.assign(key.exec_sp);
  p.sql_handle.assign(f.handle);
  p.statement_start_offset = f.start_offset;
  p.statement_end_offset = f.end_offset;
  p.creation_ns = creation_ns;
  p.counters = now;
  if (++pending_n_ == pending_.size()) Flush(tick_s);
  return {};
}

void QueryMetricsPoller::Flush(int64_t tick_s) {
  const size_t n = pending_n_;
  pending_n_ = 0;
  if (n == 0) return;
  for (size_t i = 0; i < n; ++i) {
    const Pending& p = pending_[i];
    StatsRowKey& k = keys_[i];
    k.query_hash = p.query_hash;
    k.exec_sp = p.exec_sp;
    k.sql_handle = std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(p.sql_handle.data()),
                                            p.sql_handle.size());
    k.statement_start_offset = p.statement_start_offset;
    k.statement_end_offset = p.statement_end_offset;
    // The table's slots are fetched while the provider answers.
    prev_.Prefetch(PrevTable::Key{p.query_hash, p.exec_sp, p.creation_ns});
  }
  // New plans make the provider fetch their texts over the other connection
  // while this result waits; that time is ours, not the server's, and goes
  // back on the statement's deadline (measured on the clock the deadline
  // runs on). A start-up with tens of thousands of new plans must not read
  // as a stalled server.
  const auto asked = std::chrono::steady_clock::now();
  provider_.IDs(std::span<const StatsRowKey>(keys_.data(), n),
                std::span<QueryIdAnswer>(answers_.data(), n));
  held_ += std::chrono::steady_clock::now() - asked;
  for (size_t i = 0; i < n; ++i) {
    const Pending& p = pending_[i];
    Apply(p.statement, PrevTable::Key{p.query_hash, p.exec_sp, p.creation_ns}, p.counters,
          answers_[i], tick_s);
  }
}

void QueryMetricsPoller::Apply(bool statement, const PrevTable::Key& plan,
                               const PrevTable::Counters& now, const QueryIdAnswer& answer,
                               int64_t tick_s) {
  if (answer.id == 0) {
    ++(statement ? counts_.invalid_queryid : counts_.invalid_psqueryid);
    return;
  }

  const base::Time creation = FromNanos(plan.creation_ns);
  std::optional<PrevTable::Counters> previous;
  if (prev_.size() >= 2 * prev_max_entries_ && !prev_.Find(plan)) {
    // The bound is otherwise kept between ticks; a server that sends ever
    // more distinct plans within one result must not grow the table without
    // limit meanwhile. The plan is treated like one dropped at once.
    ++refused_;
    horizon_ = std::max(horizon_, creation);
  } else {
    previous = prev_.Exchange(plan, now, tick_s);
    if (!previous) prev_peak_ = std::max(prev_peak_, prev_.size());
  }
  const bool met = previous.has_value();
  ++counts_.valid;

  const bool contributes =
      met || (!first_tick_ && creation > start_watermark_ && creation > horizon_);
  if (!contributes) return;
  const int64_t d_exec = now.execution_count - (met ? previous->execution_count : 0);
  const int64_t d_time = now.total_worker_time - (met ? previous->total_worker_time : 0);
  if (d_exec <= 0 || d_time < 0) {
    ++counts_.stale;
    return;
  }
  Observation& q = by_id_[answer.id];
  q.execution_count += double(d_exec);
  q.total_worker_time_us += double(d_time);
  static const std::string kUnknownVerb = "unknown";
  const std::string& verb = answer.verb.empty() ? kUnknownVerb : answer.verb;
  auto vit = by_verb_.find(verb);
  if (vit == by_verb_.end()) vit = by_verb_.emplace(verb, Observation{}).first;
  vit->second.execution_count += double(d_exec);
  vit->second.total_worker_time_us += double(d_time);
}

size_t QueryMetricsPoller::Sweep(int64_t tick_s, bool force) {
  if (!force) return 0;
  const int64_t limit_s =
      std::chrono::duration_cast<std::chrono::seconds>(kPrevAbsentLimit).count();
  auto raise_horizon = [&](const PrevTable::Seen& p) {
    horizon_ = std::max(horizon_, FromNanos(p.creation_ns));
  };
  size_t dropped = prev_.EraseIf([&](const PrevTable::Seen& p) {
    if (tick_s - p.seen_s <= limit_s) return false;
    raise_horizon(p);
    return true;
  });
  // Then the plans seen longest ago, down to the bound.
  if (prev_.size() > prev_max_entries_) {
    dropped += prev_.EraseOldest(prev_.size() - prev_max_entries_, raise_horizon);
  }
  return dropped;
}

void GetQueryMetrics(base::Chan<telemetry::Sample>& samples, DigestQueue* digests,
                     base::Chan<base::Time>& ticks, tds::DB& db, health::checkin::State& state,
                     const QueryMetricsEnv& env) {
  auto errors = mssql::NewCollectorReporter(kQueryMetricsName, env.collector);
  auto start = ReadStartWatermark(db, env.collector.query_comment);
  if (!start) {
    errors->Update(start.error());
    state.CondOk(false);
    return;
  }
  const std::string line =
      base::Sprintf("GetQueryMetrics MAX(last_execution_time) = %v", base::FormatTimeUTC(*start));
  if (env.log_info) {
    env.log_info(line);
  } else {
    log::Println(line);
  }

  std::unique_ptr<QueryIDProvider> provider;
  if (env.new_provider) {
    provider = env.new_provider(db, digests);
  } else {
    IDProviderOptions o;
    o.fetch = DbTextFetcher(db, env.collector.query_comment);
    o.notify = DigestQueueNotify(digests);
    o.settings = env.digest_settings;
    auto made = IDProvider::New(std::move(o));
    if (made) provider = std::move(*made);
  }
  if (!provider) {
    errors->Update(base::Error("GetQueryMetrics: no query ID provider"));
    state.CondOk(false);
    return;
  }

  QueryMetricsPoller poller(db, *provider, env, *start);
  bool first = true;
  while (auto t = ticks.Recv()) {
    auto s = poller.Tick(*t);
    if (!s) {
      errors->Update(s.error());
      state.CondOk(false);
      if (first) break;
      continue;
    }
    if (!samples.Send(std::move(*s))) break;
    state.Ok();
    first = false;
  }
  provider->Close();
}

}  // namespace zi::queries
