/*
 * Pins down the two wire formats for observations, text lines and binary frames, along with the
 * helpers that prepare a sample for them. A sample first receives its self-metric, is then
 * flattened into a reusable list of views, and those are encoded as lines or as frames limited to
 * a given size. EncodeFrame returns how many observations it took, so a caller repeats it on the
 * rest until none are left. Bad input from the wire is returned as an error, whereas an
 * observation that cannot be encoded is thrown as a fault.
 */
#include "aggregator/encoding.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "base/error.h"

namespace zi::aggregator {
namespace {

using telemetry::kCount;
using telemetry::kDelta;
using telemetry::kDuration;
using telemetry::kGauge;

TEST(PlainLine, Examples) {
  // Host 0 is left out of the line. Values are written in plain decimal without an exponent, so
  // 1e21 becomes a 1 with 21 zeros. A duration is given in nanoseconds and printed with a unit, so
  // 1500 becomes 1.5us.
  struct Case {
    // The last case uses the largest 64-bit value, which would come out wrong if the host passed
    // through a signed or floating type.
    uint64_t host;
    const char* name;
    double value;
    uint8_t type;
    const char* want;
  } cases[] = {
      {7, "mssql.waiting_tasks.count", 12, kDelta, "7 mssql.waiting_tasks.count 12 d"},
      {0, "a.b", 0.1, kGauge, "a.b 0.1 g"},
      {0, "big", 1e21, kCount, "big 1000000000000000000000 c"},
      {0, "small", 1.5e-7, kGauge, "small 0.00000015 g"},
      {0, "t", 1500, kDuration, "t 1.5us t"},
      {0, "nan", std::nan(""), kGauge, "nan NaN g"},
      {18446744073709551615ULL, "inf", -std::numeric_limits<double>::infinity(), kGauge,
       "18446744073709551615 inf -Inf g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    std::string buf;
    AppendPlainLine(buf, c.host, ObsView{c.name, c.value, c.type});
    EXPECT_EQ(buf, c.want);
  }
  // Appended after what the buffer holds, with no line feed of its own: the
  // sender writes the separators and measures packets in these bytes.
  std::string buf = "a.b 0.1 g\n";
  AppendPlainLine(buf, 7, ObsView{"mssql.waiting_tasks.count", 12, kDelta});
  EXPECT_EQ(buf, "a.b 0.1 g\n7 mssql.waiting_tasks.count 12 d");
}

TEST(PlainLine, UnknownTypeIsAFault) {
  std::string buf;
  try {
    AppendPlainLine(buf, 0, ObsView{"x", 1, 'z'});
    FAIL() << "no fault";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "unimplemented typez");
  }
}

TEST(BinaryFrame, GoldenBytesAndRoundTrip) {
  std::vector<uint8_t> buf;
  ObsView o{"x", 1.0, kGauge};
  ASSERT_EQ(EncodeFrame(7, 600, {&o, 1}, 508, buf), 1u);
  // Spelled out byte by byte, because a round trip alone would still pass if encoder and decoder
  // changed in the same way.
  const std::vector<uint8_t> want = {0x00, 0x1b, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00, 0x00,
                                     0x00, 0x00, 0x07, 0x00, 0x00, 0x02, 0x58, 0x3f, 0xf0,
                                     0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x67, 0x01, 0x78};
  EXPECT_EQ(buf, want);
  size_t used = 0;
  auto f = DecodeFrame(buf, &used);
  ASSERT_TRUE(f.has_value()) << f.error().message();
  // A header of 16 bytes, 10 fixed bytes for the record and 1 for the name "x" make 27.
  EXPECT_EQ(used, 27u);
  EXPECT_EQ(f->host, 7u);
  EXPECT_EQ(f->timestamp, 600u);
  ASSERT_EQ(f->observations.size(), 1u);
  EXPECT_EQ(f->observations[0], (telemetry::Observation{7, "x", 1.0, kGauge, 600, 0}));
}

TEST(BinaryFrame, FillsUpToCapacityAndSplits) {
  // Starting the suffix at 100 keeps it at three digits, so all names are 31 bytes long and the
  // records are equal in size.
  std::vector<std::string> names;
  for (int i = 0; i < 40; ++i)
    names.push_back("mssql.perf_counters.counter_" + std::to_string(100 + i));
  std::vector<ObsView> obs;
  for (auto& n : names) obs.push_back(ObsView{n, 1, kGauge});
  // Each record is 10 + 31 bytes; a 508-byte frame takes (508 - 16) / 41 = 12.
  std::vector<uint8_t> buf;
  size_t start = 0, frames = 0, decoded = 0;
  while (start < obs.size()) {
    // Twelve records fill the frame exactly, 16 + 12 * 41 = 508, so the limit itself is allowed.
    size_t n = EncodeFrame(1, 2, std::span(obs).subspan(start), 508, buf);
    // Without this stop a result of zero would leave start unchanged and the loop would never end.
    ASSERT_GT(n, 0u);
    EXPECT_LE(buf.size(), 508u);
    size_t used = 0;
    auto f = DecodeFrame(buf, &used);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ(f->observations.size(), n);
    EXPECT_EQ(f->observations.front().Name, names[start]);
    decoded += n;
    start += n;
    ++frames;
  }
  EXPECT_EQ(decoded, 40u);
  EXPECT_EQ(frames, 4u);  // 12 + 12 + 12 + 4
}

TEST(BinaryFrame, NothingFitsGivesZero) {
  // The frame would need 16 + 10 + 200 = 226 bytes, more than the 100 allowed.
  std::string longname(200, 'n');
  ObsView o{longname, 1, kGauge};
  std::vector<uint8_t> buf = {1, 2, 3};
  EXPECT_EQ(EncodeFrame(1, 2, {&o, 1}, 100, buf), 0u);
  // The old contents are cleared even when nothing fits, so stale bytes cannot be sent by mistake.
  EXPECT_TRUE(buf.empty());
  // One byte over the longest name allowed. The capacity of 7735 has ample room for it, so the
  // fault comes from the name and not from the frame size.
  std::string too_long(256, 'n');
  ObsView bad{too_long, 1, kGauge};
  EXPECT_THROW(EncodeFrame(1, 2, {&bad, 1}, 7735, buf), base::Fault);
}

TEST(BinaryFrame, DecodeRejectsMalformedFrames) {
  // The last two cases are both 17 bytes long, one more than the header, and differ only in the
  // record count. With a count of 1 the single byte is too short for a record; with 0 it is left
  // over.
  struct Case {
    const char* what;
    std::vector<uint8_t> bytes;
  } cases[] = {
      {"short header", {0x00, 0x10}},
      {"length below header", {0x00, 0x05, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"record past end", {0x00, 0x11, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
      {"trailing bytes", {0x00, 0x11, 0x00, 0x00, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    size_t used = 0;
    EXPECT_FALSE(DecodeFrame(c.bytes, &used).has_value());
  }
}

TEST(SelfMetric, AddsCountOfPointsBefore) {
  // Dashes in the agent name become underscores, while the dots stay free to separate the parts of
  // the metric name.
  EXPECT_EQ(SelfMetricName("zi-zadez-ovurevo"), "agents.zi_zadez_ovurevo.metrics_sent.count");
  EXPECT_EQ(SelfMetricName("kx-mssql-metrics"), "agents.kx_mssql_metrics.metrics_sent.count");
  const std::string self = SelfMetricName("kx-mssql-metrics");
  telemetry::Sample s{1, 2, {}};
  AddSelfMetric(s, self);
  EXPECT_EQ(s.GetNumMetrics(), 0u) << "an empty sample gets no self-metric";
  s.Put("a", 1, kGauge);
  s.Put("b", 2, kGauge);
  s.Put("c", 3, kGauge);
  AddSelfMetric(s, self);
  // The value is 3 although the sample now holds 4 points, since the self-metric does not count
  // itself.
  ASSERT_EQ(s.GetNumMetrics(), 4u);
  EXPECT_EQ(s.Points.at(self), (telemetry::Specimen{self, 3, kCount}));
  telemetry::Sample t{1, 2, {}};
  t.Put("a", 1, kGauge);
  AddSelfMetric(t, "");
  EXPECT_EQ(t.GetNumMetrics(), 1u) << "no agent name, no self-metric";

  // A collector's appended points, one of them already under the self
  // name: the sender's count replaces it instead of doubling the name.
  telemetry::Sample u{1, 2, {}};
  u.Points.Append("a", 1, kGauge);
  u.Points.Append(self, 99, kGauge);
  AddSelfMetric(u, self);
  ASSERT_EQ(u.GetNumMetrics(), 2u);
  // The 2 counts the points present before the call, including the one that was replaced.
  EXPECT_EQ(u.Points.at(self), (telemetry::Specimen{self, 2, kCount}));
}

TEST(Flatten, ReplacesOutWithThePointsInTheOrderFirstPut) {
  telemetry::Sample s{1, 2, {}};
  s.Put("b.name", 5, kDelta);
  s.Put("a.name", 1, kGauge);
  s.Put("b.name", 6, kCount);  // keeps its place, takes the new value and type
  // A leftover entry shows that Flatten clears the list first, which lets callers reuse it from
  // sample to sample.
  std::vector<ObsView> out = {ObsView{"stale", 0, kGauge}};
  Flatten(s, out);
  ASSERT_EQ(out.size(), 2u);
  EXPECT_EQ(out[0].name, "b.name");
  EXPECT_EQ(out[0].value, 6);
  EXPECT_EQ(out[0].type, kCount);
  EXPECT_EQ(out[1].name, "a.name");
  EXPECT_EQ(out[1].value, 1);
  EXPECT_EQ(out[1].type, kGauge);
}

}  // namespace
}  // namespace zi::aggregator
