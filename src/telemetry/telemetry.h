// The records every collector reports through: a Sample is one pass of one
// collector (points sharing a host and a second); the aggregator sender
// flattens it into Observations for encoding.
//
// These are plain values: a collector fills a Sample, puts it on sample_queue
// and never touches it again; from then on the sender owns it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "telemetry/points.h"
#include "telemetry/ts.h"

namespace zi::telemetry {

struct Sample {
  uint64_t Host = 0;  // host-id of the monitored host; 0: none
  ts::Ts Timestamp = 0;
  PointSet Points;

  size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.Contains(name); }

  // Stores a point; a name put again keeps one point with the last value.
  void Put(std::string_view name, double value, uint8_t type) { Points.Put(name, value, type); }
};

struct Observation {
  uint64_t Host = 0;      // JSON "host"
  std::string Name;       // JSON "name"
  double Value = 0;       // JSON "value"
  uint8_t Type = kGauge;  // not serialised
  ts::Ts Timestamp = 0;   // JSON "ts"
  double Rate = 0;        // always 0; no encoder reads it

  bool operator==(const Observation&) const = default;
};

// Turns outside text (a counter, database or wait-type name) into a safe
// metric-name component, byte by byte: a-z, 0-9 and '?' are kept, A-Z are
// lowered, every other byte is a separator written as one '_' (none at the
// start, never two in a row). The result is never longer than the input.
std::string ScrubMetricNameComponent(std::string_view in);

}  // namespace zi::telemetry
