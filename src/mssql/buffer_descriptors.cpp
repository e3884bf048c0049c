#include "mssql/buffer_descriptors.h"

#include <cmath>

#include "base/format.h"

namespace zi::mssql {

namespace {

// The resource database: read-only system objects, the same on every server.
constexpr int kResourceDatabaseId = 32767;

}  // namespace

const std::string kBufferDescriptorsSql =
    "SELECT page_type, COUNT(*) FROM sys.dm_os_buffer_descriptors WHERE database_id<>" +
    std::to_string(kResourceDatabaseId) + " GROUP BY page_type";

BufferDescriptors::BufferDescriptors(std::string_view option, base::Clock& clock,
                                     log::LineFunc log_warnln)
    : automatic_(option == "auto"),
      clock_(clock),
      log_warnln_(log_warnln ? std::move(log_warnln) : log::LineAt(log::LogLevel::kWarn)),
      average_(2 / (kBufferDescriptorsAverageAge + 1)) {}

void BufferDescriptors::BeforeQuery() { started_ = clock_.Now(); }

base::Result<void> BufferDescriptors::Row(const tds::RowIter& rows, telemetry::Sample& sample) {
  if (auto r = rows.Scan({&page_type_, &count_}); !r) return r;
  AddRow(page_type_, count_, sample);
  return {};
}

void BufferDescriptors::AddRow(std::string_view page_type, double count,
                               telemetry::Sample& sample) {
  if (!(count > 0)) return;
  std::string component = ScrubMetricNameComponent(page_type);
  if (component.empty()) return;
  sample.Put("mssql.buffer_descriptors." + component + ".count", count, telemetry::kGauge);
}

bool BufferDescriptors::AfterTick(health::checkin::State& state) {
  if (!automatic_) return true;
  const base::Duration elapsed = clock_.Now() - started_;
  if (elapsed <= base::Duration::zero()) return true;
  average_.Add(static_cast<double>(elapsed.count()));
  const double avg = average_.Value();
  std::string line;
  if (avg > static_cast<double>(kBufferDescriptorsMaxAverage.count())) {
    const base::Duration shown(std::llround(avg));
    line =
        base::Sprintf("OS Buffer Descriptor metrics is taking too long (avg %v); disabled", shown);
  } else if (avg == 0 && elapsed > kBufferDescriptorsMaxFirstRuns) {
    line = base::Sprintf("OS Buffer Descriptor metrics is taking too long (%v); disabled", elapsed);
  } else {
    return true;
  }
  log_warnln_(line);
  state.Warn("");
  return false;
}

void GetBufferDescriptors(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                          tds::DB& db, health::checkin::State& state, const CollectorEnv& env,
                          std::string_view option, base::Clock& clock) {
  Collector c(std::make_unique<BufferDescriptors>(option, clock, env.log_warnln), env);
  c.Run(samples, ticks, db, state);
}

}  // namespace zi::mssql
