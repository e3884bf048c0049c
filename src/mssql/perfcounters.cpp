/*
 * Builds one SQL statement from fixed lists of objects and counter types, then turns each row it
 * returns into one metric point. Row scans into the members and hands them to AddRow, which
 * digests the object name every time but takes the counter name from a cache, so each raw name is
 * parsed once. Rows without a positive value or a usable name are dropped silently, and Finish
 * reports an error only when the sample holds no point at all.
 */
#include "mssql/perfcounters.h"

#include <array>

namespace zi::mssql {

namespace {

// These are compared with the text after the colon of object_name, so they carry no instance
// prefix. BuildSql puts them between single quotes as they are, so an entry must not contain one.
constexpr std::array<std::string_view, 6> kObjects = {
    "Databases",   "General Statistics", "Memory Broker Clerks",
    "Memory Node", "Transactions",       "Wait Statistics"};

// Raw count and large raw count: current levels.
constexpr int64_t kRawCount = 65536;
constexpr int64_t kLargeRawCount = 65792;
// Counter and bulk count: running totals.
constexpr int64_t kCounter = 272696320;
constexpr int64_t kBulkCount = 272696576;
constexpr std::array<int64_t, 4> kTypes = {kRawCount, kLargeRawCount, kCounter, kBulkCount};

std::string BuildSql() {
  std::string objects;
  for (std::string_view o : kObjects) {
    // The separator closes one SQL literal and opens the next; the outermost quotes are part of
    // the statement text below.
    if (!objects.empty()) objects += "','";
    objects += o;
  }
  std::string types;
  for (int64_t t : kTypes) {
    if (!types.empty()) types += ",";
    types += std::to_string(t);
  }
  // The object test looks only at the text after the first colon, so one list serves default and
  // named instances; the LIKE tests then admit just those two prefixes. Rows with value 0 are
  // dropped before the sum, so a counter whose instances are all zero gives no row.
  return "SELECT object_name, counter_name, SUM(cntr_value) AS v, cntr_type "
         "FROM sys.dm_os_performance_counters "
         "WHERE SUBSTRING(object_name,CHARINDEX(':',object_name)+1,99) IN ('" +
         objects +
         "') AND (object_name LIKE 'SQLServer:%' OR object_name LIKE 'MSSQL$%') "
         "AND cntr_type IN (" +
         types +
         ") AND counter_name IS NOT NULL  AND cntr_value <> 0 "
         "GROUP BY object_name, counter_name, cntr_type";
}

// Replaces from left to right without rescanning the inserted text. `from` must not be empty: the
// position would never advance and the loop would not end.
std::string ReplaceAll(std::string_view s, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(s.size());
  size_t pos = 0;
  for (size_t hit; (hit = s.find(from, pos)) != std::string_view::npos; pos = hit + from.size()) {
    out.append(s.substr(pos, hit - pos));
    out.append(to);
  }
  out.append(s.substr(pos));
  return out;
}

// Two empty texts, the shared answer for a rejected name; AddRow recognises it by the empty first
// part.
const std::pair<std::string, std::string> kRejected;

}  // namespace

// Built during static initialisation, so another file's static initialisers must not rely on it
// being filled.
const std::string kOsPerformanceCountersSql = BuildSql();

std::string DigestObjectName(std::string_view object_name) {
  std::string_view s = object_name;
  if (size_t colon = s.find(':'); colon != std::string_view::npos) s = s.substr(colon + 1);
  return telemetry::ScrubMetricNameComponent(TrimWhiteSpace(s));
}

// Example: "Log File(s) Used Size (KB)" is lower-cased, split at its last "(" into "log file(s)
// used size" and "kb", and the name then becomes "log files used size" before scrubbing.
std::pair<std::string, std::string> DigestCounterName(std::string_view counter_name) {
  std::string text(TrimWhiteSpace(counter_name));
  for (char& c : text) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  std::string_view s = text;
  // The empty test must come first, since front() here and back() below need at least one
  // character.
  if (s.empty() || s.front() == '(') return kRejected;
  const size_t open = s.rfind('(');
  std::string_view name;
  std::string_view unit;
  if (s.back() == ')') {
    if (open == std::string_view::npos) return kRejected;
    // The length leaves out the closing parenthesis: "size (kb)" has 9 characters and "(" at 5, so
    // 9 - 1 - 6 = 2 characters remain.
    unit = TrimWhiteSpace(s.substr(open + 1, s.size() - 1 - (open + 1)));
    name = TrimWhiteSpace(s.substr(0, open));
  } else {
    if (open != std::string_view::npos) return kRejected;
    name = s;
  }
  // The plural "(s)" has to go before the parenthesis check, which would otherwise reject
  // "file(s)". Dots turn into spaces because a dot separates the parts of a metric name.
  std::string n = ReplaceAll(name, "(s)", "s");
  if (n.find_first_of("()") != std::string::npos) return kRejected;
  n = ReplaceAll(n, "/sec", "");
  n = ReplaceAll(n, ".", " ");
  return {telemetry::ScrubMetricNameComponent(TrimWhiteSpace(n)),
          telemetry::ScrubMetricNameComponent(unit)};
}

// Rejected names are cached too, as empty pairs. The returned reference survives later insertions,
// because an unordered_map does not move its elements when it rehashes.
const std::pair<std::string, std::string>& CounterNameCache::Get(const std::string& raw) {
  auto it = cache_.find(raw);
  if (it == cache_.end()) {
    ++parsed_;
    it = cache_.emplace(raw, DigestCounterName(raw)).first;
  }
  return it->second;
}

base::Result<void> OsPerformanceCounters::Row(const tds::RowIter& rows, telemetry::Sample& sample) {
  // The destinations follow the column order of the SELECT list in BuildSql; change both together.
  if (auto r = rows.Scan({&object_name_, &counter_name_, &value_, &cntr_type_}); !r) return r;
  AddRow(object_name_, counter_name_, value_, cntr_type_, sample);
  return {};
}

void OsPerformanceCounters::AddRow(const std::string& object_name, const std::string& counter_name,
                                   double value, int64_t cntr_type, telemetry::Sample& sample) {
  // Written as a negation so that NaN is dropped along with zero and negative sums.
  if (!(value > 0)) return;
  std::string object = DigestObjectName(object_name);
  const auto& [counter, unit] = names_.Get(counter_name);
  if (object.empty() || counter.empty()) return;
  uint8_t type;
  switch (cntr_type) {
    case kRawCount:
    case kLargeRawCount:
      type = telemetry::kGauge;
      break;
    case kCounter:
    case kBulkCount:
      type = telemetry::kDelta;
      break;
    default:
      // The statement asks for these four types only; a row of another type
      // has no known meaning and is left out rather than guessed.
      return;
  }
  std::string metric = "mssql.perf_counters." + object + "." + counter;
  // A value of 4 with unit "kb" goes out as 4096 under a name ending in ".bytes". Any other unit
  // leaves both value and name unchanged.
  if (unit == "kb") {
    value *= 1024;
    metric += ".bytes";
  }
  sample.Put(std::move(metric), value, type);
}

void OsPerformanceCounters::Finish(telemetry::Sample& sample, log::logerr::ErrorState& errors) {
  // An empty sample can mean that no rows came back or that AddRow skipped every one.
  if (sample.Points.empty())
    errors.Update(
        base::Error(std::string(kOsPerformanceCountersName) + " didn't find any counter"));
}

void GetOsPerformanceCounters(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                              tds::DB& db, health::checkin::State& state, const CollectorEnv& env) {
  Collector c(std::make_unique<OsPerformanceCounters>(), env);
  c.Run(samples, ticks, db, state);
}

}  // namespace zi::mssql
