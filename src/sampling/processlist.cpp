/*
 * Polls SQL Server for active requests and turns the rows into metrics and, when sampling is on,
 * query samples. Run calls Poll for each tick; Poll hands rows to Row, which adds them to four
 * per-poll dimensions, and sends the scaled totals once the whole result has been read. Row also
 * digests the text of running requests and asks the filter chain whether to send a sample and its
 * tags. One event_ member is the scan target for every row, so Plan, SendSample and SendTags work
 * on the current row and must finish before the next scan.
 */
#include "sampling/processlist.h"

#include <chrono>
#include <utility>

#include "base/format.h"
#include "base/hash.h"
#include "digest/mssql.h"
#include "health/action.h"
#include "log/log.h"
#include "mssql/wait_exclusions.h"

namespace zi::sampling {
namespace {

// Equals the 1000 ns that LongRunningFilter recognizes as an unknown duration; the two values have
// to stay in step.
constexpr base::Duration kUnknownDuration = std::chrono::microseconds(1);
// A row is credited at most this much per poll before DumpDimension multiplies by the period. At
// period 10, a request running throughout adds 10 seconds per poll.
constexpr base::Duration kMaxPollTime = std::chrono::seconds(1);

double Micros(base::Duration d) { return std::chrono::duration<double, std::micro>(d).count(); }

// "%016x" without the formatter's generality: one key per running row.
std::string Hex16(uint64_t id) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out(16, '0');
  // Digits are filled from the right, so small values keep their leading zeros: 0x2a gives
  // 000000000000002a.
  for (int i = 15; i >= 0; --i, id >>= 4) out[static_cast<size_t>(i)] = kDigits[id & 0xF];
  return out;
}

// The returned function shares ownership of the timer, which therefore lives until the caller has
// stopped it and let go of the function.
std::function<void()> StartActionTimer() {
  std::shared_ptr<health::action::Timer> t =
      health::action::Start(kProcesslistAction, kProcesslistActionThreshold, base::Duration(0));
  return [t] { (void)t->Done(); };
}

}  // namespace

// The column order is a contract with dests_ in the constructor, which binds by position. The
// database name comes last because it is present only when sampling.
std::string ProcesslistSql(bool sampling) {
  // Statement offsets count bytes of two-byte characters, while SUBSTRING counts characters from
  // 1. Offsets 20 and 58 give position 11 and length 20; an end of -1 means up to the end of the
  // text.
  std::string sql =
      "SELECT GETDATE(), dmec.session_id, dmec.client_net_address, dmes.login_name, "
      "dmes.program_name, dmes.status, dmer.start_time, dmer.plan_handle, "
      "dmer.statement_start_offset, dmer.statement_end_offset"
      ", IIF(COALESCE(last_request_end_time,0) > last_request_start_time, last_request_end_time, "
      "last_request_start_time) AS status_start_time"
      ", SUBSTRING(dmest.text, (dmer.statement_start_offset/2)+1, ((CASE "
      "dmer.statement_end_offset WHEN -1 THEN DATALENGTH(dmest.text) ELSE "
      "dmer.statement_end_offset END - dmer.statement_start_offset)/2) + 1) AS query_text"
      ", dmer.status as request_status, dmer.wait_type, dmer.wait_time";
  if (sampling) sql += ", d.name";
  // OUTER APPLY keeps requests that have no SQL text, so they still count in the state, user and
  // caller dimensions.
  sql +=
      " FROM sys.dm_exec_connections AS dmec JOIN sys.dm_exec_requests AS dmer ON "
      "dmer.session_id = dmec.session_id AND dmer.status NOT IN ('Background','Sleeping') JOIN "
      "sys.dm_exec_sessions AS dmes ON dmes.session_id = dmec.session_id OUTER APPLY "
      "sys.dm_exec_sql_text(dmer.sql_handle) AS dmest";
  if (sampling) sql += " JOIN sys.databases AS d ON d.database_id = dmes.database_id";
  sql += " WHERE dmec.session_id IS NOT NULL";
  return sql;
}

// Equal or reversed timestamps give the unknown marker instead of zero or a negative value.
base::Duration SamplingEvent::Duration() const {
  base::Duration d = current_time - start_time;
  return d <= base::Duration(0) ? kUnknownDuration : d;
}

std::string WaitKey(std::string_view wait_type) {
  return Hex16(base::BigEndian64(base::Md5(wait_type)));
}

// The scrubbed key falls back to the default, and with both empty the row is ignored. kAddWait
// leaves count alone: for a query row, the preceding kAddTime call has already counted it.
void IncrementByDimension(Dimension& m, std::string_view key, std::string_view default_key,
                          int kind, base::Duration amount, std::string_view wait_type) {
  std::string k = mssql::ScrubMetricNameComponent(key);
  if (k.empty()) {
    if (default_key.empty()) return;
    k = default_key;
  }
  MsStat& s = m[k];
  switch (kind) {
    case kAddTime:
      s.time += amount;
      s.count++;
      break;
    case kAddWait:
      s.wait_times[WaitKey(wait_type)] += amount;
      break;
    default:
      s.count++;
  }
}

// One poll stands for the whole period, so values are multiplied by it: 3 rows at period 5 are
// reported as 15. Totals are summed unscaled and multiplied once at the end. A dimension fed with
// counts alone, such as state, yields no time metrics.
void DumpDimension(std::string_view name, const Dimension& m, int64_t period,
                   telemetry::Sample& sample) {
  const double mult = static_cast<double>(period);
  int64_t total_count = 0;
  base::Duration total_time{0};
  for (const auto& [key, s] : m) {
    if (s.count > 0) {
      sample.Put(base::Sprintf("mssql.processlist.%s.%s.count", name, key),
                 static_cast<double>(s.count) * mult, telemetry::kGauge);
      if (s.time > base::Duration(0)) {
        sample.Put(base::Sprintf("mssql.processlist.%s.%s.time_us", name, key),
                   Micros(s.time) * mult, telemetry::kGauge);
      }
      total_count += s.count;
      total_time += s.time;
    }
    // Only the query dimension collects waits. They go under a separate prefix, one metric per
    // wait key plus their sum.
    if (name == "query") {
      base::Duration waits{0};
      for (const auto& [wait, d] : s.wait_times) {
        sample.Put(base::Sprintf("host.queries.q.%s.waits.%s.time_us", key, wait), Micros(d) * mult,
                   telemetry::kGauge);
        waits += d;
      }
      if (waits > base::Duration(0)) {
        sample.Put(base::Sprintf("host.queries.q.%s.waits.time_us", key), Micros(waits) * mult,
                   telemetry::kGauge);
      }
    }
  }
  if (total_count >= 1) {
    sample.Put(base::Sprintf("mssql.totals.processlist.%s.count", name),
               static_cast<double>(total_count) * mult, telemetry::kGauge);
  }
  if (total_time >= std::chrono::nanoseconds(1)) {
    sample.Put(base::Sprintf("mssql.totals.processlist.%s.time_us", name),
               Micros(total_time) * mult, telemetry::kGauge);
  }
}

// The initializers read p_ because params has already been moved from when they run.
Processlist::Processlist(ProcesslistParams params, tds::DB& db, health::checkin::State& state)
    : p_(std::move(params)),
      db_(db),
      state_(state),
      query_(p_.env.query_comment + ProcesslistSql(Sampling())),
      plan_query_(p_.env.query_comment + std::string(kPlanSql)),
      errors_(mssql::NewCollectorReporter(kProcesslistName, p_.env)) {
  // The empty deleter lets the shared pointer refer to the library's default settings without
  // trying to free them.
  if (!p_.digest)
    p_.digest = std::shared_ptr<const digest::Settings>(&digest::DefaultSettings(),
                                                        [](const digest::Settings*) {});
  if (!p_.wait_excluded) p_.wait_excluded = mssql::IsWaitTypeExcluded;
  if (!p_.start_action) p_.start_action = StartActionTimer;
  SamplingEvent& e = event_;
  // These addresses point into this object's own event_ and follow the SELECT list of
  // ProcesslistSql one for one; changing either order alone would put values in the wrong fields.
  dests_ = {&e.current_time,         &e.session_id,        &e.client_net_address,
            &e.login_name,           &e.program_name,      &e.session_status,
            &e.start_time,           &e.plan_handle,       &e.statement_start_offset,
            &e.statement_end_offset, &e.status_start_time, &e.query_text,
            &e.request_status,       &e.wait_type,         &e.wait_time};
  if (Sampling()) dests_.push_back(&e.database_name);
}

void Processlist::Run(polytick::Subscriber& sub) {
  // A period below 1 disables the collector: it returns before subscribing to ticks.
  if (p_.period < 1) {
    log::Println("getProcesslist is disabled");
    return;
  }
  sub.SetPeriod(p_.period, 0);
  auto& ticks = sub.C();
  while (auto tick = ticks.Recv()) Poll(*tick);
}

void Processlist::Poll(base::Time tick) {
  event_.Reset();
  // The timer covers the Query call alone, not the reading of rows.
  std::function<void()> stop = p_.start_action();
  auto rows = db_.Query(query_);
  stop();
  if (!rows) {
    errors_->Update(rows.error());
    state_.Error("");
    return;
  }
  Dimension state, users, callers, query;
  int64_t n = 0;
  // An error partway discards this poll's tallies, but query samples and tags already sent for
  // earlier rows are not taken back.
  std::optional<base::Error> err;
  while (rows->Next()) {
    if (auto r = Row(*rows, tick, state, users, callers, query); !r) {
      err = std::move(r.error());
      break;
    }
    ++n;
  }
  // Next() returns false at the end and on failure alike, so Err() has to be asked. Close() runs
  // in either case, and its error counts only if no earlier one was kept.
  if (!err && rows->Err()) err = *rows->Err();
  if (auto r = rows->Close(); !r && !err) err = std::move(r.error());
  if (err) {
    errors_->Update(*err);
    state_.Error("");
    return;
  }
  // An empty result sets the error state and sends no metrics, though nothing is passed to the
  // error reporter.
  if (n == 0) {
    state_.Error("");
    return;
  }
  telemetry::Sample sample;
  sample.Host = p_.env.host;
  sample.Timestamp = mssql::TickTs(tick);
  sample.Put("mssql.processlist.rows.total.count", static_cast<double>(p_.period * n),
             telemetry::kGauge);
  DumpDimension("state", state, p_.period, sample);
  DumpDimension("users", users, p_.period, sample);
  DumpDimension("callers", callers, p_.period, sample);
  DumpDimension("query", query, p_.period, sample);
  // The queue is optional and the outcome of Send is ignored, so the Ok below speaks for the
  // database read and not for delivery.
  if (p_.sample_queue) (void)p_.sample_queue->Send(std::move(sample));
  state_.Ok();
}

base::Result<void> Processlist::Row(const tds::RowIter& rows, base::Time tick, Dimension& state,
                                    Dimension& users, Dimension& callers, Dimension& query) {
  SamplingEvent& e = event_;
  if (auto r = rows.Scan(dests_); !r) return r;
  e.Reset();
  if (e.query_text) {
    std::string_view stripped = digest::StripParameterDeclaration(*e.query_text);
    if (stripped.size() != e.query_text->size()) {
      // The stripped view is the tail of the same string, so the size difference is the length of
      // the prefix to remove: 16 characters stripped to 8 means erasing the first 8.
      e.query_text->erase(0, e.query_text->size() - stripped.size());
    }
  }

  // The session's status, not the request's, decides what counts as running.
  std::string state_key = mssql::ScrubMetricNameComponent(e.session_status);
  if (state_key.empty()) state_key = "unknown";
  const bool running = state_key == "running";

  // Time in the current status, clamped to between 1 microsecond and 1 second: 0.3 seconds stays
  // as it is, 20 seconds becomes 1, and a negative difference becomes 1 microsecond.
  base::Duration h = e.current_time - e.status_start_time;
  if (h < std::chrono::nanoseconds(1)) h = kUnknownDuration;
  if (h > kMaxPollTime) h = kMaxPollTime;

  // Rows that are not running add to the user and caller counts but contribute no time.
  const int kind = running ? kAddTime : kAddCount;
  IncrementByDimension(state, state_key, "unknown", kAddCount, base::Duration(0), "");
  IncrementByDimension(users, e.login_name, "unknown_user", kind, h, "");
  IncrementByDimension(callers, e.client_net_address.value_or(""), "unknown", kind, h, "");

  if (running && !e.TextIsEmpty()) {
    // Digesting from a separate buffer leaves query_text as it is for the filters and SendSample.
    digest_buf_ = *e.query_text;
    digest::Result d = digest::Digest(digest_buf_, *p_.digest);
    e.query_tags = std::move(d.tags);
    e.query_id = base::QueryId(d.digest);
    if (e.query_id != 0) {
      const std::string key = Hex16(e.query_id);
      // The query map starts empty in each poll and so doubles as the set of digests already
      // queued. The test must precede the increment below, which inserts the key.
      if (p_.digests != nullptr && !query.contains(key)) {
        api::Query q;
        q.id = e.query_id;
        q.digest = std::string(d.digest);
        (void)queries::QueueQueryDigest(p_.digests, std::move(q));
      }
      IncrementByDimension(query, key, "", kAddTime, h, "");
      const std::string wait_type = e.wait_type.value_or("");
      if (e.wait_time > 0 && !p_.wait_excluded(wait_type)) {
        IncrementByDimension(query, key, "", kAddWait, std::chrono::milliseconds(e.wait_time),
                             wait_type);
      }
    }
  }

  // An identifier of 0 means no family was determined, so such a row has no query metrics and is
  // not offered to the chain.
  if (running && Sampling() && e.query_id != 0) {
    filter::Result r = p_.chain->Check(tick, e);
    // Both bits need testing: the pattern filter adds DROP to a result that still carries SAMPLE.
    if (!r.Sample() || r.Drop()) return {};
    // The plan costs another database query, so it is fetched just for rows that passed the chain.
    const std::string plan = e.plan_handle.empty() ? std::string() : Plan();
    SendSample(r, plan);
    if (p_.tags) SendTags();
  }
  return {};
}

std::string Processlist::Plan() {
  const SamplingEvent& e = event_;
  // Optional because the column may be NULL; that becomes an empty string, and SendSample then
  // leaves the plan unset.
  std::optional<std::string> plan;
  std::vector<tds::Value> args = {
      tds::Value::Bytes(std::string_view(reinterpret_cast<const char*>(e.plan_handle.data()),
                                         e.plan_handle.size())),
      tds::Value::Int(e.statement_start_offset), tds::Value::Int(e.statement_end_offset)};
  // A failed lookup or no row only leaves the sample without a plan.
  if (auto r = db_.QueryRow(plan_query_, args, {&plan}); !r) return "";
  return plan.value_or("");
}

void Processlist::SendSample(filter::Result r, const std::string& plan) {
  const SamplingEvent& e = event_;
  std::string text = e.query_text.value_or("");
  const size_t n = text.size();
  // Negative limits become 0 before the cast; otherwise -1 would turn into a huge unsigned value
  // and switch truncation off.
  const auto max = static_cast<size_t>(std::max<int64_t>(p_.max_sample_length, 0));
  const auto max_important =
      static_cast<size_t>(std::max<int64_t>(p_.max_important_sample_length, 0));
  bool truncated = false;
  // Importance selects which limit applies. Lengths are in bytes, and a text exactly at its limit
  // is kept whole and not marked truncated.
  if (!r.Important() && n > max) {
    text.resize(max);
    truncated = true;
    log::Debugf("Sample text for query %016x/%s is too long, truncating sample.", e.query_id,
                e.Action());
  } else if (r.Important() && n > max_important) {
    text.resize(max_important);
    truncated = true;
    log::Debugf("Sample text for important query %016x/%s is too long, truncating sample.",
                e.query_id, e.Action());
  } else {
    log::Debugf("capturing sample for %016x/%s", e.query_id, e.Action());
  }
  api::QuerySample s;
  s.query = e.query_id;
  s.db = e.database_name.value_or("");
  s.user = e.login_name;
  s.origin = e.client_net_address.value_or("");
  s.application_name = e.program_name.value_or("");
  s.host = p_.env.host;
  s.ts = static_cast<uint32_t>(
      std::chrono::floor<std::chrono::seconds>(e.start_time.time_since_epoch()).count());
  const base::Duration latency = e.current_time - e.start_time;
  // The 1e-6 seconds here match kUnknownDuration, so a sample does not carry a zero or negative
  // latency.
  s.latency = latency <= base::Duration(0) ? 1e-6 : std::chrono::duration<double>(latency).count();
  s.text = std::move(text);
  s.truncated = truncated;
  if (!plan.empty()) s.plan = plan;
  // A sample the queue does not take is logged and lost; the poll carries on with its tags and the
  // next row.
  if (!p_.query_samples->TrySend(std::move(s))) {
    log::Debugf("unable to send sample for %016x/%s", e.query_id, e.Action());
  }
}

void Processlist::SendTags() {
  const SamplingEvent& e = event_;
  auto put = [&](std::string key, std::string value) {
    return p_.tags->Send(QueryTag{e.query_id, std::move(key), std::move(value)});
  };
  const std::string_view origin =
      e.client_net_address ? std::string_view(*e.client_net_address) : std::string_view();
  const std::string_view db =
      e.database_name ? std::string_view(*e.database_name) : std::string_view();
  for (auto [key, raw] : {std::pair<std::string_view, std::string_view>{"user", e.login_name},
                          {"origin", origin},
                          {"db", db}}) {
    std::string value = mssql::ScrubMetricNameComponent(raw);
    // A closed tag queue means the tag processor has ended: nothing more
    // can be delivered.
    if (!value.empty() && !put(std::string(key), std::move(value))) return;
  }
  // Unlike the three built-in tags above, a statement tag is sent even when its scrubbed value is
  // empty; only an empty name skips it.
  for (const digest::Tag& t : e.query_tags) {
    std::string name = mssql::ScrubMetricNameComponent(t.Name);
    if (name.empty()) continue;
    if (!put(std::move(name), mssql::ScrubMetricNameComponent(t.Value))) return;
  }
}

// The collector lives on this stack frame and keeps references to db and state, so both must
// outlive the call, which lasts until the tick channel ends or returns at once when disabled.
void GetProcesslist(ProcesslistParams params, polytick::Subscriber& sub, tds::DB& db,
                    health::checkin::State& state) {
  Processlist p(std::move(params), db, state);
  p.Run(sub);
}

}  // namespace zi::sampling
