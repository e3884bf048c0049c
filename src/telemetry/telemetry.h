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
#include <unordered_map>

#include "telemetry/ts.h"

namespace zi::telemetry {

// Metric type letters; the Type byte is the ASCII code of the letter.
inline constexpr uint8_t kCount = 'c';     // events within the reporting interval
inline constexpr uint8_t kDelta = 'd';     // running total that only grows
inline constexpr uint8_t kGauge = 'g';     // current level
inline constexpr uint8_t kDuration = 't';  // nanoseconds

struct Specimen {
  // The full metric name. Senders transmit this, not the map key, so a
  // collector must always fill it.
  std::string Name;
  double Value = 0;
  uint8_t Type = kGauge;

  bool operator==(const Specimen&) const = default;
};

struct Sample {
  uint64_t Host = 0;  // host-id of the monitored host; 0: none
  ts::Ts Timestamp = 0;
  std::unordered_map<std::string, Specimen> Points;

  size_t GetNumMetrics() const { return Points.size(); }
  bool Has(std::string_view name) const { return Points.find(std::string(name)) != Points.end(); }

  // Stores a point under its own name (the convention every collector follows).
  void Put(std::string name, double value, uint8_t type) {
    std::string key = name;
    Points.insert_or_assign(std::move(key), Specimen{std::move(name), value, type});
  }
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
