// The buffer-pool collector ("getBufferDescriptors"): reads
// sys.dm_os_buffer_descriptors once a tick and reports the number of pages
// in the buffer pool by page type, as levels:
//
//   mssql.buffer_descriptors.<page type>.count
//
// The view walks the whole buffer pool, which on a server with much memory
// takes long. With the option value "auto" the collector therefore times
// every tick that read its result, from just before the query to just after
// the Sample went on the queue, and switches itself off for the rest of the
// process when a moving average of those times (age 100, after a warm-up of
// ten) passes half a second, or when one run during the warm-up takes more
// than ten seconds. It then warns, marks its check-in state Warn and ends.
// With "true" it never switches itself off.
//
// Thread-safety: a BufferDescriptors belongs to the one task that runs it;
// the clock it is given is thread-safe.
#pragma once

#include <string>
#include <string_view>

#include "base/clock.h"
#include "mssql/collector.h"
#include "task/ewma.h"

namespace zi::mssql {

inline constexpr std::string_view kBufferDescriptorsName = "getBufferDescriptors";

// The statement after AgentQueryComment.
extern const std::string kBufferDescriptorsSql;

// The moving average's age and the limits of the automatic switch-off.
inline constexpr double kBufferDescriptorsAverageAge = 100;
inline constexpr base::Duration kBufferDescriptorsMaxAverage = std::chrono::milliseconds(500);
inline constexpr base::Duration kBufferDescriptorsMaxFirstRuns = std::chrono::seconds(10);

class BufferDescriptors final : public CollectorBody {
 public:
  // `option` is the value of monitor-os-buffer-descriptors; only "auto"
  // switches the collector off. The times are read from `clock`; warnings go
  // to `log_warnln` (the process logger's warning level when empty).
  BufferDescriptors(std::string_view option, base::Clock& clock, log::LineFunc log_warnln = {});

  std::string_view Name() const override { return kBufferDescriptorsName; }
  std::string_view Sql() const override { return kBufferDescriptorsSql; }
  void BeforeQuery() override;
  base::Result<void> Row(const tds::RowIter& rows, telemetry::Sample& sample) override;
  // Times the tick and decides whether to go on.
  bool AfterTick(health::checkin::State& state) override;

  // The part of Row after the scan.
  void AddRow(std::string_view page_type, double count, telemetry::Sample& sample);

  bool Automatic() const { return automatic_; }
  // The moving average of the run times in nanoseconds (0 during the
  // warm-up).
  double Average() const { return average_.Value(); }

 private:
  const bool automatic_;
  base::Clock& clock_;
  log::LineFunc log_warnln_;
  task::ewma::VariableEWMA average_;
  base::Time started_{};
  // Scan variables, reused for every row.
  std::string page_type_;
  double count_ = 0;
};

// The collector: runs until `ticks` closes or it switches itself off (see
// Collector::Run). `option` is the value of monitor-os-buffer-descriptors;
// the run times are read from `clock`.
void GetBufferDescriptors(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                          tds::DB& db, health::checkin::State& state, const CollectorEnv& env,
                          std::string_view option, base::Clock& clock = base::Clock::Real());

}  // namespace zi::mssql
