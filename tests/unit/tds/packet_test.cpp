/*
 * Drives the packet buffer over a transport in memory. A message is written with BeginMessage,
 * Write and FinishMessage, and the tests then inspect the packets the transport collected. Reading
 * starts with ReadNextPacket; Byte and ReadFull then move on through later packets of the message
 * by themselves, while TryView stays inside the current one. The size of the transport's pieces
 * decides how packets and receives overlap. Cancellation and the UTF-16 conversions are tested
 * last.
 */
#include "tds/packet.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "unit/tds/fixture.h"

namespace zi::tds {
namespace {

using testing::B;
using testing::Bytes;
using testing::MemoryTransport;

// A packet of 512 bytes has 8 of header and 504 of payload, so 1200 bytes split into 504, 504 and
// 192; the last packet is 200 bytes long.
TEST(PacketBuffer, LongMessageIsCutIntoNumberedPackets) {
  MemoryTransport t;
  PacketBuffer buf(&t, 512);
  buf.BeginMessage(kPacketSqlBatch, false);
  Bytes data(1200, 0xAB);
  ASSERT_TRUE(buf.Write(std::span<const uint8_t>(data)));
  ASSERT_TRUE(buf.FinishMessage());
  ASSERT_EQ(t.writes.size(), 3u);
  const size_t sizes[] = {512, 512, 1200 - 2 * 504 + 8};
  for (size_t i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    const Bytes& p = t.writes[i];
    ASSERT_EQ(p.size(), sizes[i]);
    EXPECT_EQ(p[0], kPacketSqlBatch);
    // Status 0x01 marks the last packet of a message, and no other may carry it.
    EXPECT_EQ(p[1], i == 2 ? 0x01 : 0x00);
    // The length is big-endian and includes the header.
    EXPECT_EQ(size_t(p[2]) << 8 | p[3], sizes[i]);
    EXPECT_EQ(p[4], 0);
    EXPECT_EQ(p[5], 0);
    // Packet numbers start at 1, not 0.
    EXPECT_EQ(p[6], i + 1);
    EXPECT_EQ(p[7], 0);
  }
}

// 600 bytes need two packets. Both carry the reset bit 0x08, the second also the end bit, hence
// 0x09. The next message asks for no reset and must lose the bit and start again at number 1.
TEST(PacketBuffer, ResetFlagOnEveryPacketAndNumberingRestarts) {
  MemoryTransport t;
  PacketBuffer buf(&t, 512);
  buf.BeginMessage(kPacketRpc, true);
  Bytes data(600, 1);
  ASSERT_TRUE(buf.Write(std::span<const uint8_t>(data)));
  ASSERT_TRUE(buf.FinishMessage());
  buf.BeginMessage(kPacketSqlBatch, false);
  ASSERT_TRUE(buf.WriteByte(7));
  ASSERT_TRUE(buf.FinishMessage());
  ASSERT_EQ(t.writes.size(), 3u);
  EXPECT_EQ(t.writes[0][1], 0x08);
  EXPECT_EQ(t.writes[1][1], 0x09);
  EXPECT_EQ(t.writes[2], (B({0x01, 0x01, 0x00, 0x09, 0, 0, 1, 0, 7})));
}

TEST(PacketBuffer, AfterSendActionRunsOnceAfterTheFirstPacket) {
  MemoryTransport t;
  PacketBuffer buf(&t, 512);
  int runs = 0;
  size_t writes_seen = 0;
  // Notes how many packets were out when the action ran. The 1000 bytes below fill two packets, so
  // seeing 1 places the run between them.
  buf.SetAfterSend([&] {
    ++runs;
    writes_seen = t.writes.size();
  });
  buf.BeginMessage(kPacketLogin7, false);
  Bytes data(1000, 2);
  ASSERT_TRUE(buf.Write(std::span<const uint8_t>(data)));
  ASSERT_TRUE(buf.FinishMessage());
  EXPECT_EQ(runs, 1);
  EXPECT_EQ(writes_seen, 1u);
}

TEST(PacketBuffer, WriteFailureIsReturned) {
  MemoryTransport t;
  t.fail_writes = true;
  PacketBuffer buf(&t, 512);
  buf.BeginMessage(kPacketSqlBatch, false);
  // Nothing was written before, so finishing is what sends the packet, a bare header, and must
  // hand back the transport's error.
  auto r = buf.FinishMessage();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "write failed");
}

// Bytes 2 and 3 hold the length. 8 is a legal packet without payload, 7 can't hold its own header,
// and 0x0201 = 513 is one more than the buffer's 512. A length of 10 promises two payload bytes
// where only one follows.
TEST(PacketBuffer, PacketSizeChecks) {
  struct Case {
    const char* name;
    Bytes wire;
    std::string want;  // empty: accepted
  } cases[] = {
      {"header only", B({4, 1, 0, 8, 0, 0, 1, 0}), ""},
      {"shorter than header", B({4, 1, 0, 7, 0, 0, 1, 0}),
       "invalid packet size, it is shorter than header size"},
      {"longer than buffer", B({4, 1, 0x02, 0x01, 0, 0, 1, 0}),
       "invalid packet size, it is longer than buffer size"},
      {"truncated header", B({4, 1, 0}), "EOF"},
      {"truncated body", B({4, 1, 0, 10, 0, 0, 1, 0, 1}), "EOF"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MemoryTransport t(c.wire);
    PacketBuffer buf(&t, 512);
    auto r = buf.ReadNextPacket();
    // An accepted packet becomes an empty string, so success and error share one comparison.
    EXPECT_EQ(r ? std::string() : r.error().message(), c.want);
  }
}

TEST(PacketBuffer, ReadsAcrossPacketsAndStopsAtMessageEnd) {
  // The cuts are positions in the payload, so a repeated one makes an empty packet: {1}, {}, {2,
  // 3}, {4, 5}.
  Bytes wire = testing::ReplySplit(B({1, 2, 3, 4, 5}), {1, 1, 3});  // includes an empty packet
  MemoryTransport t(wire, 3);  // the transport hands out 3 bytes at a time
  PacketBuffer buf(&t, 512);
  ASSERT_TRUE(buf.ReadNextPacket());
  uint8_t got[5];
  // Crosses three packet ends and must pass over the empty packet rather than take it for the end.
  buf.ReadFull(got, 5);
  EXPECT_EQ(Bytes(got, got + 5), B({1, 2, 3, 4, 5}));
  EXPECT_TRUE(buf.AtMessageEnd());
  // Byte has no result to carry an error, so it throws ReadFailure; ReadNextPacket returns its
  // errors instead.
  try {
    buf.Byte();
    ADD_FAILURE() << "read past the end of the message";
  } catch (const ReadFailure& f) {
    EXPECT_EQ(f.error.message(), "EOF");
  }
}

// Reads the rest of the current message byte by byte.
Bytes DrainMessage(PacketBuffer& buf) {
  Bytes got;
  while (!buf.AtMessageEnd()) got.push_back(buf.Byte());
  return got;
}

TEST(PacketBuffer, OneReceiveCarriesManyPacketsAndTheNextMessage) {
  Bytes first(3000, 0);
  for (size_t i = 0; i < first.size(); ++i) first[i] = static_cast<uint8_t>(i * 7);
  Bytes wire = testing::Cat(
      {testing::ReplySplit(first, {500, 1000, 1000, 2900}), testing::Reply(B({9, 8, 7}))});
  MemoryTransport t(wire);  // everything is available at once
  PacketBuffer buf(&t, 4096);
  ASSERT_TRUE(buf.ReadNextPacket());
  EXPECT_EQ(DrainMessage(buf), first);
  EXPECT_EQ(t.reads, 1u);
  // 8 bytes of header and 3 of payload. Bytes read ahead must be kept for the next ReadNextPacket,
  // which then needs no receive.
  EXPECT_EQ(buf.Buffered(), 11u);  // the second message, read ahead
  ASSERT_TRUE(buf.ReadNextPacket());
  EXPECT_EQ(DrainMessage(buf), B({9, 8, 7}));
  EXPECT_EQ(t.reads, 1u);
  EXPECT_EQ(buf.Buffered(), 0u);
  // Buffer and transport are both empty now, so this call has to ask for more and gets the end of
  // the stream.
  auto r = buf.ReadNextPacket();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "EOF");
}

TEST(PacketBuffer, PacketsSplitAcrossReadsAtAnyByte) {
  // Packets of 512 bytes at most, so one receive is far larger than a packet
  // and the buffer must move unread bytes to its front as it goes.
  Bytes body(70000, 0);
  // 504 is no multiple of 251, so neighbouring packets start with different values and a packet
  // repeated or skipped would show in the comparison.
  for (size_t i = 0; i < body.size(); ++i) body[i] = static_cast<uint8_t>(i % 251);
  std::vector<size_t> cuts;
  // Cuts after each full payload of 504 bytes: 138 cuts, plus the doubled one below, give 140
  // packets and 71120 bytes on the wire.
  for (size_t at = 504; at < body.size(); at += 504) cuts.push_back(at);
  cuts.insert(cuts.begin() + 3, cuts[2]);  // an empty packet in between
  Bytes wire = testing::ReplySplit(body, cuts);
  // 7, 8 and 9 lie around the header size, 511 and 513 around the packet size, so the end of a
  // receive drifts through headers and payloads. The largest offers the whole wire at once.
  for (size_t chunk : {size_t(1), size_t(3), size_t(7), size_t(8), size_t(9), size_t(511),
                       size_t(513), size_t(4096), size_t(1) << 20}) {
    SCOPED_TRACE(chunk);
    MemoryTransport t(wire, chunk);
    PacketBuffer buf(&t, 512);
    ASSERT_TRUE(buf.ReadNextPacket());
    Bytes got(body.size());
    // Whole reads across packet ends and in-place views inside one packet.
    buf.ReadFull(got.data(), 1000);
    // After 1000 bytes the reader stands 496 into the second packet, with 504 - 496 = 8 left: the
    // view just fits.
    const uint8_t* p = buf.TryView(8);
    ASSERT_NE(p, nullptr);
    std::memcpy(got.data() + 1000, p, 8);
    buf.ReadFull(got.data() + 1008, body.size() - 1008);
    EXPECT_EQ(got, body);
    EXPECT_TRUE(buf.AtMessageEnd());
    EXPECT_EQ(buf.Buffered(), 0u);
    // Each receive takes what the transport offers, up to the buffer's room.
    EXPECT_LE(t.reads, wire.size() / std::min(chunk, size_t(60000)) + 2);
  }
}

// A transport that counts the waits of a reader polling in slices.
class CountingWaits : public MemoryTransport {
 public:
  using MemoryTransport::MemoryTransport;
  // Claims at once that data is there, so the test counts waits without spending any time.
  base::Result<bool> WaitReadable(base::Duration) override {
    ++waits;
    return true;
  }
  int waits = 0;
};

TEST(PacketBuffer, CancellationIsSeenAtEveryPacketEvenWhenAlreadyReceived) {
  // Four packets of one byte each, all handed over by the first receive.
  CountingWaits t(testing::ReplySplit(B({1, 2, 3, 4}), {1, 2, 3}));
  PacketBuffer buf(&t, 512);
  base::Signal cancel;
  int fired = 0;
  // The action reports success, so reading goes on after the cancellation and the rest of the
  // message can still be checked.
  buf.SetInterrupt(&cancel, [&]() -> base::Result<void> {
    ++fired;
    return {};
  });
  ASSERT_TRUE(buf.ReadNextPacket());
  EXPECT_EQ(t.waits, 1);  // nothing received yet: one wait
  EXPECT_EQ(buf.Byte(), 1);
  ASSERT_TRUE(buf.ReadNextPacket());
  EXPECT_EQ(t.waits, 1);  // received with the first: no wait
  EXPECT_EQ(fired, 0);
  // From here on no wait takes place in which the signal could be noticed, so the step from packet
  // to packet has to look at it.
  cancel.Fire();
  EXPECT_EQ(buf.Byte(), 2);
  EXPECT_EQ(buf.Byte(), 3);  // crosses into a packet already received
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(buf.Byte(), 4);
  EXPECT_EQ(fired, 1);  // once
  EXPECT_TRUE(buf.AtMessageEnd());
}

TEST(PacketBuffer, ViewInPlaceOnlyWithinThePacket) {
  MemoryTransport t(testing::ReplySplit(B({1, 2, 3, 4, 5}), {3}));
  PacketBuffer buf(&t, 512);
  ASSERT_TRUE(buf.ReadNextPacket());
  EXPECT_EQ(buf.TryView(4), nullptr);  // crosses into the next packet: nothing consumed
  const uint8_t* p = buf.TryView(3);
  ASSERT_NE(p, nullptr);
  EXPECT_EQ(Bytes(p, p + 3), B({1, 2, 3}));
  // The message goes on, but this packet is used up, and a view never moves to the next; ReadFull
  // does.
  EXPECT_EQ(buf.TryView(1), nullptr);
  uint8_t rest[2];
  buf.ReadFull(rest, 2);
  EXPECT_EQ(Bytes(rest, rest + 2), B({4, 5}));
  EXPECT_TRUE(buf.AtMessageEnd());
}

TEST(PacketBuffer, Utf16Conversion) {
  std::string utf16;
  // One, two and four byte sequences, then a byte that is not UTF-8. U+1F600 becomes the pair D83D
  // DE00, low bytes first, and the stray FF becomes U+FFFD: five units, 10 bytes.
  AppendUtf8AsUtf16Le("a\xC3\xA9\xF0\x9F\x98\x80\xFF", utf16);
  EXPECT_EQ(utf16, std::string("a\0\xE9\0\x3D\xD8\x00\xDE\xFD\xFF", 10));
  std::string back;
  ASSERT_TRUE(AppendUtf16LeAsUtf8(
      std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(utf16.data()), utf16.size()),
      back));
  // The way back is not exact: the stray byte returns as the three bytes of U+FFFD.
  EXPECT_EQ(back, "a\xC3\xA9\xF0\x9F\x98\x80\xEF\xBF\xBD");
  std::string lone;
  // A high surrogate followed by "A" instead of its partner. Only the surrogate is replaced; the
  // letter after it must not be swallowed.
  const uint8_t unpaired[] = {0x00, 0xD8, 0x41, 0x00};
  ASSERT_TRUE(AppendUtf16LeAsUtf8(unpaired, lone));
  EXPECT_EQ(lone,
            "\xEF\xBF\xBD"
            "A");
}

}  // namespace
}  // namespace zi::tds
