/*
 * Turns ticks into gauge updates: a countdown picks the ticks that fetch the newest log event, the
 * event's timestamp is checked against the clock, and its JSON is flattened into a map that is
 * written to the pool. The start time moves past each event that passes the time checks, so it is
 * not read twice. The settings store stands apart: it is copied in and out under a mutex, while a
 * reader keeps the copy it was built with.
 */
#include "aws/enhanced.h"

#include <array>
#include <chrono>
#include <nlohmann/json.hpp>
#include <utility>

#include "aws/cwnames.h"
#include "base/mutex.h"
#include "log/log.h"
#include "telemetry/telemetry.h"

namespace zi::aws {
namespace {

struct SettingsStore {
  base::Mutex mu;  // guards settings; a leaf
  EnhancedMonitoringSettings settings ZI_GUARDED_BY(mu);
};

SettingsStore& Store() {
  static SettingsStore store;
  return store;
}

constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kSections = {{
    {"cpuUtilization", "aws.aws_rds_os.cpu"},
    {"diskIO", "aws.aws_rds_os.diskio"},
    {"fileSys", "aws.aws_rds_os.filesys"},
    {"loadAverageMinute", "aws.aws_rds_os.loadavg"},
    {"memory", "aws.aws_rds_os.memory"},
    {"network", "aws.aws_rds_os.network"},
    {"swap", "aws.aws_rds_os.swap"},
    {"tasks", "aws.aws_rds_os.tasks"},
}};

std::string_view PrefixOf(std::string_view section) {
  for (const auto& [name, prefix] : kSections) {
    if (name == section) return prefix;
  }
  // An empty prefix marks an unknown section, which the flattening skips.
  return {};
}

int64_t UnixMillis(base::Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

int64_t UnixSeconds(base::Time t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

// Floor division, so that timestamps before 1970 still compare correctly.
int64_t FloorDiv(int64_t a, int64_t b) { return a / b - ((a % b != 0) && ((a < 0) != (b < 0))); }

}  // namespace

EnhancedMonitoringSettings GetEnhancedMonitoringSettings() {
  SettingsStore& s = Store();
  base::MutexLock lock(s.mu);
  // The copy is made before the lock is released, so a caller holds no reference to the guarded
  // object.
  return s.settings;
}

void SetEnhancedMonitoringSettings(EnhancedMonitoringSettings settings) {
  SettingsStore& s = Store();
  base::MutexLock lock(s.mu);
  s.settings = std::move(settings);
}

base::Result<std::map<std::string, double>> FlattenEnhancedDocument(std::string_view text) {
  // With exceptions turned off, a syntax error comes back as a discarded value instead of a throw.
  nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
  if (doc.is_discarded())
    return base::Fail("payload is not valid JSON", base::ErrorKind::kProtocol);
  if (!doc.is_object())
    return base::Fail("payload is not a JSON object", base::ErrorKind::kProtocol);
  if (doc.empty()) return base::Fail("empty payload", base::ErrorKind::kProtocol);
  std::map<std::string, double> gauges;
  for (const auto& [section, value] : doc.items()) {
    const std::string_view prefix = PrefixOf(section);
    if (prefix.empty()) continue;
    if (value.is_object()) {
      for (const auto& [member, v] : value.items()) {
        if (!v.is_number()) continue;
        const double n = v.get<double>();
        if (n >= 0) gauges[CwToKXMetricName(prefix, "", member)] = n;
      }
    } else if (value.is_array()) {
      // Sums are kept per section, so two elements with "rx" 10 and 5 give one gauge of 15. A
      // negative or non-numeric member is left out without dropping the rest of its element.
      std::map<std::string, double> sums;
      for (const auto& element : value) {
        if (!element.is_object()) continue;
        for (const auto& [member, v] : element.items()) {
          if (!v.is_number()) continue;
          const double n = v.get<double>();
          if (n < 0) continue;
          std::string name = CwToKXMetricName(prefix, "", member);
          // Percentages cannot be added up across elements. The test looks at the converted name,
          // so "usedPercent" is caught as "used_percent".
          if (name.find("percent") != std::string::npos) continue;
          sums[name] += n;
        }
      }
      for (auto& [name, sum] : sums) gauges[name] = sum;
    }
  }
  return gauges;
}

// The countdown is computed from settings_, not from the moved-from parameter, which relies on
// settings_ being declared before countdown_. With Interval 3 it starts at 2: two ticks count down
// and the third fetches.
EnhancedReader::EnhancedReader(LogsAPI& logs, aggregator::metricpool::Pool& pool,
                               EnhancedMonitoringSettings settings, base::Clock& clock)
    : logs_(logs),
      pool_(pool),
      settings_(std::move(settings)),
      clock_(clock),
      errors_(10, log::LineAt(log::LogLevel::kWarn), "CW/GetLogEvents:"),
      start_time_(UnixMillis(clock.Now())),
      countdown_(settings_.Interval - 1) {
  if (settings_.Interval < 1) throw base::Fault("EnhancedReader: interval must be at least 1");
}

void EnhancedReader::OnTick() {
  if (countdown_ > 0) {
    --countdown_;
    return;
  }
  // Reloaded before Fetch, because Fetch may set the countdown to 0 to ask for an early retry.
  countdown_ = settings_.Interval;
  Fetch();
  // Counts the current tick. After an early-retry request this leaves -1, which the test above
  // treats like 0, so the next tick fetches.
  --countdown_;
}

void EnhancedReader::Fetch() {
  GetLogEventsInput in;
  in.LogGroupName = std::string(kEnhancedLogGroup);
  in.LogStreamName = settings_.LogStream;
  in.StartTime = start_time_;
  // Reading from the tail with a limit of one gives the newest event since start_time_ and skips
  // any backlog.
  in.StartFromHead = false;
  in.Limit = 1;
  auto out = logs_.GetLogEvents(in);
  if (!errors_.VerifyNoError(clock_.Now(), out ? nullptr : &out.error())) return;

  if (out->Events.empty()) {
    // Only the first empty answer after data shortens the wait; with had_data_ cleared, further
    // empty answers wait the full interval.
    if (had_data_) countdown_ = 0;
    had_data_ = false;
    return;
  }
  if (out->Events.size() != 1) return;
  const OutputLogEvent& event = out->Events.front();
  if (!event.Message || event.Message->empty() || !event.Timestamp) return;

  const base::Time now = clock_.Now();
  const int64_t now_secs = UnixSeconds(now);
  const int64_t remote_secs = FloorDiv(*event.Timestamp, 1000);
  // Both sides are whole seconds, so an event stamped later within the current second still
  // passes.
  if (now_secs < remote_secs) {
    errors_.Error(now, base::Error("remote timestamp in the future", base::ErrorKind::kProtocol));
    return;
  }
  if (remote_secs < now_secs - kEnhancedMaxAgeSecs) {
    errors_.Error(now, base::Error("remote timestamp in the past", base::ErrorKind::kProtocol));
    return;
  }
  // Advanced before parsing, so a document that fails to parse is not fetched again. Events
  // refused for their age leave the start time alone.
  start_time_ = *event.Timestamp + 1;
  auto gauges = FlattenEnhancedDocument(*event.Message);
  if (!gauges) {
    errors_.Error(now, gauges.error());
    return;
  }
  for (const auto& [name, value] : *gauges) pool_.Update(name, telemetry::kGauge, value);
  had_data_ = !gauges->empty();
}

void GetEnhancedMetrics(LogsAPI& logs, aggregator::metricpool::Pool& pool, base::WaitGroup& wg,
                        base::Chan<base::Time>& ticks, const EnhancedMonitoringSettings& settings,
                        base::Clock& clock) {
  // Declared before the reader and so destroyed after it: the wait group is released once the
  // reader is gone, also when stack unwinding follows a throw from its constructor.
  struct Done {
    base::WaitGroup& wg;
    ~Done() { wg.Done(); }
  } done{wg};
  EnhancedReader reader(logs, pool, settings, clock);
  while (ticks.Recv()) reader.OnTick();
}

}  // namespace zi::aws
