// The two wire encodings of metrics for the local aggregator.
//
// Plain: one text line per observation, "[host ]name value type", the value
// in shortest plain decimal (type t: value/1000 followed by "us").
//
// Binary frame, all integers big-endian:
//   u16 frame length (header included) | u16 record count N |
//   u64 host | u32 timestamp | N records of
//   f64 value | u8 type letter | u8 name length L | L name bytes
// A frame carries observations of one sample, so host and timestamp are
// stated once in the header.
//
// Encoders work on ObsView, which borrows the name from the Sample's points, so
// flattening and encoding allocate nothing once the caller's buffers have
// grown to their working size.
// All functions are pure and thread-safe.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "telemetry/telemetry.h"

namespace zi::aggregator {

// One observation of a sample, borrowing the Specimen's name.
struct ObsView {
  std::string_view name;
  double value;
  uint8_t type;
};

inline constexpr size_t kFrameHeaderSize = 16;
inline constexpr size_t kRecordOverhead = 10;
inline constexpr size_t kMaxNameLength = 255;  // the record's one-byte length field

// "agents." + scrubbed agent name + ".metrics_sent.count".
std::string SelfMetricName(std::string_view agent_name);

// Adds the sender's own count to a sample that holds at least one point:
// `self_name` = the number of points before the addition, type c. Samples
// without points, and an empty self_name, are left alone.
void AddSelfMetric(telemetry::Sample& sample, const std::string& self_name);

// Replaces `out` with the sample's points, in the order they were first put.
void Flatten(const telemetry::Sample& sample, std::vector<ObsView>& out);

// Appends the plain line of one observation, without a line feed. A type
// letter other than c, d, g, t is a programming error: Fault
// "unimplemented type" followed by the letter.
void AppendPlainLine(std::string& buf, uint64_t host, const ObsView& o);

// Encodes a frame of as many leading observations of `obs` as fit in
// `capacity` bytes into `buf` (replacing its content) and returns how many
// it took; 0 when not even the first fits (buf is then empty). Requires
// every name to be at most kMaxNameLength bytes (a Fault otherwise).
size_t EncodeFrame(uint64_t host, telemetry::ts::Ts timestamp, std::span<const ObsView> obs,
                   size_t capacity, std::vector<uint8_t>& buf);

// A decoded frame, for tests, the aggregator sink and tools.
struct DecodedFrame {
  uint64_t host = 0;
  telemetry::ts::Ts timestamp = 0;
  std::vector<telemetry::Observation> observations;
};
// Decodes one frame from the front of `bytes`; sets *consumed to its length.
// Malformed input gives an error naming what is wrong.
base::Result<DecodedFrame> DecodeFrame(std::span<const uint8_t> bytes, size_t* consumed);

}  // namespace zi::aggregator
