// RDS enhanced monitoring: the operating-system metrics document RDS writes
// into CloudWatch Logs once per monitoring interval, read back, checked for
// freshness and flattened into "aws.aws_rds_os.*" gauges in the CloudWatch
// metric pool.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "aggregator/metricpool.h"
#include "aws/services.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/signal.h"
#include "log/explogger.h"

namespace zi::aws {

// Where enhanced monitoring writes and how often. Off while LogStream is
// empty. Written by the CloudWatch start-up before the collection starts,
// read afterwards.
struct EnhancedMonitoringSettings {
  std::string LogStream;
  int64_t Interval = 0;  // seconds
};
EnhancedMonitoringSettings GetEnhancedMonitoringSettings();
void SetEnhancedMonitoringSettings(EnhancedMonitoringSettings settings);

inline constexpr std::string_view kEnhancedLogGroup = "RDSOSMetrics";
// Documents older than this (seconds) are stale.
inline constexpr int64_t kEnhancedMaxAgeSecs = 180;

// The gauges of one document: each known section's numeric members >= 0,
// list sections summed over their elements (leaving out names containing
// "percent"). Errors: the text does not parse as JSON, is not an object
// ("payload is not a JSON object"), or has no members ("empty payload").
base::Result<std::map<std::string, double>> FlattenEnhancedDocument(std::string_view text);

// The reader, one tick at a time (GetEnhancedMetrics feeds it).
class EnhancedReader {
 public:
  // `logs`, `pool` and `clock` must outlive the reader. Requires
  // settings.Interval >= 1. The start time is the clock's now.
  EnhancedReader(LogsAPI& logs, aggregator::metricpool::Pool& pool,
                 EnhancedMonitoringSettings settings, base::Clock& clock);

  // Fetches every Interval ticks (the first Interval ticks after the start)
  // and once more at the next tick after a fetch that found nothing when the
  // one before had data. Failures go to the back-off logger.
  void OnTick();

  int64_t start_time() const { return start_time_; }  // Unix milliseconds
  bool had_data() const { return had_data_; }

 private:
  void Fetch();

  LogsAPI& logs_;
  aggregator::metricpool::Pool& pool_;
  const EnhancedMonitoringSettings settings_;
  base::Clock& clock_;
  log::explogger::ExpLogger errors_;
  int64_t start_time_;
  int64_t countdown_;
  bool had_data_ = true;
};

// Runs an EnhancedReader on `ticks` until it closes, then wg.Done().
void GetEnhancedMetrics(LogsAPI& logs, aggregator::metricpool::Pool& pool, base::WaitGroup& wg,
                        base::Chan<base::Time>& ticks, const EnhancedMonitoringSettings& settings,
                        base::Clock& clock);

}  // namespace zi::aws
