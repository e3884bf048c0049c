/*
 * Turns a sample into bytes for the aggregator, as text lines or binary frames, and reads frames
 * back. A sample first gets its own point count if wanted, then is flattened into views, which
 * either encoder takes. EncodeFrame may stop early, so its caller goes on from the returned count
 * until all views are sent. The views borrow names, so the sample must stay unchanged until
 * encoding is done.
 */
#include "aggregator/encoding.h"

#include <bit>
#include <cstring>

#include "base/error.h"
#include "base/gofmt.h"

namespace zi::aggregator {

std::string SelfMetricName(std::string_view agent_name) {
  return "agents." + telemetry::ScrubMetricNameComponent(agent_name) + ".metrics_sent.count";
}

void AddSelfMetric(telemetry::Sample& sample, const std::string& self_name) {
  if (sample.Points.empty() || self_name.empty()) return;
  // Taken before the addition: three points give the value 3 in a sample that then holds four. If
  // the name is already present, its point is counted too.
  double count = static_cast<double>(sample.Points.size());
  // Find rather than Put: a sample of appended points is then not indexed
  // just for this one name.
  if (sample.Points.Contains(self_name)) {
    sample.Points.Put(self_name, count, telemetry::kCount);
  } else {
    sample.Points.Append(self_name, count, telemetry::kCount);
  }
}

void Flatten(const telemetry::Sample& sample, std::vector<ObsView>& out) {
  out.clear();
  out.reserve(sample.Points.size());
  for (const auto p : sample.Points) out.push_back(ObsView{p.Name, p.Value, p.Type});
}

// Host 7, name "a.b", value 1500 and type t give "7 a.b 1.5us t"; host 0 leaves out the first
// field.
void AppendPlainLine(std::string& buf, uint64_t host, const ObsView& o) {
  if (host != 0) {
    buf += std::to_string(host);
    buf += ' ';
  }
  buf += o.name;
  buf += ' ';
  switch (o.type) {
    case telemetry::kCount:
    case telemetry::kDelta:
    case telemetry::kGauge:
      buf += base::FormatFloatPlain(o.value);
      break;
    case telemetry::kDuration:
      buf += base::FormatFloatPlain(o.value / 1000);
      buf += "us";
      break;
    default:
      // The host and name are already in buf at this point, so a caller that catches the Fault
      // must discard the partial line.
      throw base::Fault(std::string("unimplemented type") + static_cast<char>(o.type));
  }
  buf += ' ';
  buf += static_cast<char>(o.type);
}

namespace {

// Fills from the last byte backwards, lowest bits first: 258 in two bytes becomes 1, 2.
void PutBig(uint8_t* p, uint64_t v, int bytes) {
  for (int i = bytes - 1; i >= 0; --i, v >>= 8) p[i] = static_cast<uint8_t>(v);
}

uint64_t GetBig(const uint8_t* p, int bytes) {
  uint64_t v = 0;
  for (int i = 0; i < bytes; ++i) v = (v << 8) | p[i];
  return v;
}

}  // namespace

size_t EncodeFrame(uint64_t host, telemetry::ts::Ts timestamp, std::span<const ObsView> obs,
                   size_t capacity, std::vector<uint8_t>& buf) {
  // Size first, so the buffer is resized once and filled in place.
  size_t total = kFrameHeaderSize;
  size_t n = 0;
  for (const ObsView& o : obs) {
    if (o.name.size() > kMaxNameLength)
      throw base::Fault("EncodeFrame: metric name over 255 bytes");
    size_t rec = kRecordOverhead + o.name.size();
    // Stops at the first record that does not fit, even if a shorter one follows, which keeps the
    // taken records a prefix of obs. With capacity 50 and 8-byte names, each record takes 18
    // bytes: the first brings the total to 34, the second would make 52, so one is taken. The
    // count also has to fit its two-byte field.
    if (total + rec > capacity || n == 0xFFFF) break;
    total += rec;
    ++n;
  }
  if (n == 0) {
    buf.clear();
    return 0;
  }
  buf.resize(total);
  uint8_t* p = buf.data();
  PutBig(p, total, 2);
  PutBig(p + 2, n, 2);
  PutBig(p + 4, host, 8);
  PutBig(p + 12, timestamp, 4);
  p += kFrameHeaderSize;
  for (size_t i = 0; i < n; ++i) {
    const ObsView& o = obs[i];
    // The bit pattern is copied, not converted, so the value comes back exactly.
    PutBig(p, std::bit_cast<uint64_t>(o.value), 8);
    p[8] = o.type;
    p[9] = static_cast<uint8_t>(o.name.size());
    std::memcpy(p + 10, o.name.data(), o.name.size());
    p += kRecordOverhead + o.name.size();
  }
  return n;
}

base::Result<DecodedFrame> DecodeFrame(std::span<const uint8_t> bytes, size_t* consumed) {
  if (bytes.size() < kFrameHeaderSize)
    return base::Fail("frame shorter than its header", base::ErrorKind::kProtocol);
  size_t len = GetBig(bytes.data(), 2);
  // Bytes beyond len are allowed and belong to whatever follows; the caller skips ahead by the
  // consumed length.
  if (len < kFrameHeaderSize || len > bytes.size()) {
    return base::Fail("frame length " + std::to_string(len) + " does not fit " +
                          std::to_string(bytes.size()) + " bytes",
                      base::ErrorKind::kProtocol);
  }
  DecodedFrame f;
  size_t n = GetBig(bytes.data() + 2, 2);
  f.host = GetBig(bytes.data() + 4, 8);
  f.timestamp = static_cast<telemetry::ts::Ts>(GetBig(bytes.data() + 12, 4));
  size_t off = kFrameHeaderSize;
  for (size_t i = 0; i < n; ++i) {
    // The fixed part is checked before the name length is read from it, and the name is checked
    // before it is copied. Both are held against len, so a record cannot reach into the next
    // frame.
    if (off + kRecordOverhead > len)
      return base::Fail("record " + std::to_string(i) + " runs past the frame",
                        base::ErrorKind::kProtocol);
    const uint8_t* p = bytes.data() + off;
    size_t name_len = p[9];
    if (off + kRecordOverhead + name_len > len)
      return base::Fail("record " + std::to_string(i) + " runs past the frame",
                        base::ErrorKind::kProtocol);
    telemetry::Observation o;
    o.Host = f.host;
    o.Timestamp = f.timestamp;
    o.Value = std::bit_cast<double>(GetBig(p, 8));
    o.Type = p[8];
    o.Name.assign(reinterpret_cast<const char*>(p + 10), name_len);
    f.observations.push_back(std::move(o));
    off += kRecordOverhead + name_len;
  }
  // Catches a frame whose count is too small for its length. The consumed length is set only after
  // this, so an error leaves it untouched.
  if (off != len)
    return base::Fail(
        "frame length " + std::to_string(len) + " but records end at " + std::to_string(off),
        base::ErrorKind::kProtocol);
  *consumed = len;
  return f;
}

}  // namespace zi::aggregator
