// PacketBuffer: cuts outgoing TDS messages into packets and joins incoming
// packets back into one byte stream per message.
//
// Writing: BeginMessage, Write..., FinishMessage. A full packet goes out as
// soon as it fills; only the last one carries the final status bit.
// Reading: ReadNextPacket starts a response (reads and checks one packet);
// the byte readers then continue across packets of the same message and fail
// with "EOF" (kind kClosed) after the final packet. Reads from the transport
// take as much as is available into one bounded buffer and packets are cut
// from it, so a stream of small packets costs one receive for many of them.
//
// The byte readers (Byte, U16, ReadFull, ...) throw ReadFailure; they are
// meant for the decoders in this library, which catch it at their public
// entry points. Everything else returns Result.
//
// Thread-safety: one reading thread and one writing thread; the writer side
// (including SendAttention) must not run concurrently with another writer.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "tds/errors.h"
#include "tds/transport.h"
#include "tds/wire.h"

namespace zi::tds {

enum PacketType : uint8_t {
  kPacketSqlBatch = 0x01,
  kPacketRpc = 0x03,
  kPacketReply = 0x04,
  kPacketAttention = 0x06,
  kPacketLogin7 = 0x10,
  kPacketSspi = 0x11,
  kPacketPrelogin = 0x12,
};

inline constexpr size_t kPacketHeaderSize = 8;
// What the pre-login answer and each login token (FEATUREEXTACK,
// FEDAUTHINFO) may make the client hold.
inline constexpr size_t kMaxLoginTokenBytes = 64 * 1024;
// The default cap on one value (the connection string's "max value size").
inline constexpr uint64_t kDefaultMaxValueSize = uint64_t(64) << 20;
inline constexpr uint8_t kStatusFinal = 0x01;
inline constexpr uint8_t kStatusResetConnection = 0x08;

class PacketBuffer {
 public:
  // `transport` is borrowed and must outlive the buffer (or be replaced).
  PacketBuffer(Transport* transport, uint16_t packet_size);

  Transport* transport() const { return transport_; }
  // Swaps the transport (TLS after its handshake, back to plain after the
  // login-only encryption). Pending read bytes stay where they are.
  void SetTransport(Transport* transport) { transport_ = transport; }

  uint32_t packet_size() const { return packet_size_; }
  // Follows the server's packet-size announcement; both buffers grow to
  // hold one packet of the new size. Sizes below one header are raised to
  // 512 so a packet always has room for a body.
  void ResizePacket(uint32_t size);

  // While `signal` is set and not yet fired, ReadNextPacket waits for the
  // transport in short slices; when the signal fires during such a wait,
  // `on_fire` runs once (the token reader sends ATTENTION from it) and the
  // wait goes on. Clear with (nullptr, {}).
  void SetInterrupt(const base::Signal* signal, std::function<base::Result<void>()> on_fire) {
    interrupt_ = signal;
    on_interrupt_ = std::move(on_fire);
  }

  // The largest value the decoders accept (bytes on the wire).
  uint64_t max_value_size() const { return max_value_size_; }
  void SetMaxValueSize(uint64_t n) { max_value_size_ = n; }

  // An action run once, right after the next successful packet send.
  void SetAfterSend(std::function<void()> action) { after_send_ = std::move(action); }

  // --- writing ---
  void BeginMessage(uint8_t type, bool reset_connection);
  base::Result<void> Write(std::span<const uint8_t> data);
  base::Result<void> Write(std::string_view data) {
    return Write(
        std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
  }
  base::Result<void> WriteByte(uint8_t b);
  base::Result<void> FinishMessage();

  // --- reading ---
  // Reads the next packet header and body. Errors: the transport's, or
  // "invalid packet size, it is longer than buffer size" / "invalid packet
  // size, it is shorter than header size".
  base::Result<void> ReadNextPacket();
  uint8_t read_type() const { return read_type_; }
  bool read_final() const { return read_final_; }
  // The body of the packet read last.
  std::span<const uint8_t> PacketBody() const { return {rbuf_.data() + rbody_, rsize_ - rbody_}; }
  // True when every byte of the message has been consumed.
  bool AtMessageEnd() const { return read_final_ && rpos_ >= rsize_; }
  // Bytes received beyond the packet read last (read ahead, not yet framed).
  size_t Buffered() const { return rend_ - rsize_; }

  uint8_t Byte() {
    if (rpos_ >= rsize_) NextPacketOrThrow();
    return rbuf_[rpos_++];
  }
  void ReadFull(uint8_t* dst, size_t n) {
    if (rsize_ - rpos_ >= n) {
      if (n != 0) std::memcpy(dst, rbuf_.data() + rpos_, n);
      rpos_ += n;
      return;
    }
    ReadFullSlow(dst, n);
  }
  // The next n bytes in place when the current packet holds all of them
  // (consumed), else nullptr with nothing consumed. Valid until the next read.
  const uint8_t* TryView(size_t n) {
    if (rsize_ - rpos_ < n) return nullptr;
    const uint8_t* p = rbuf_.data() + rpos_;
    rpos_ += n;
    return p;
  }
  // Appends n bytes to `out`.
  void ReadAppend(std::string& out, size_t n);
  void Skip(size_t n);
  uint16_t U16() {
    uint8_t b[2];
    ReadFull(b, 2);
    return GetU16(b);
  }
  uint16_t U16BE() {
    uint8_t b[2];
    ReadFull(b, 2);
    return static_cast<uint16_t>((b[0] << 8) | b[1]);
  }
  uint32_t U32() {
    uint8_t b[4];
    ReadFull(b, 4);
    return GetU32(b);
  }
  uint32_t U32BE() {
    uint8_t b[4];
    ReadFull(b, 4);
    return uint32_t(b[3]) | uint32_t(b[2]) << 8 | uint32_t(b[1]) << 16 | uint32_t(b[0]) << 24;
  }
  uint64_t U64() {
    uint64_t lo = U32();
    uint64_t hi = U32();
    return lo | hi << 32;
  }
  // Text with a 1-byte or 2-byte length in UTF-16 code units, as UTF-8.
  std::string BVarChar();
  std::string UsVarChar();
  // Text of n bytes of UTF-16LE, as UTF-8 ("Invalid UCS2 encoding" on odd n).
  void UCS2(size_t nbytes, std::string& out);

 private:
  base::Result<void> SendPacket(bool final);
  void NextPacketOrThrow();
  void ReadFullSlow(uint8_t* dst, size_t n);
  // Receives until at least n bytes from the read position on are buffered.
  base::Result<void> Fill(size_t n);

  Transport* transport_;
  uint32_t packet_size_;
  std::function<void()> after_send_;
  uint64_t max_value_size_ = kDefaultMaxValueSize;
  const base::Signal* interrupt_ = nullptr;
  std::function<base::Result<void>()> on_interrupt_;

  std::vector<uint8_t> wbuf_;
  size_t wpos_ = kPacketHeaderSize;
  uint8_t wtype_ = 0;
  uint8_t wstatus_ = 0;
  uint8_t wseq_ = 1;

  // Received bytes: [rbody_, rsize_) is the body of the current packet,
  // rpos_ the read position in it, [rsize_, rend_) read ahead. The buffer
  // holds one packet of the negotiated size plus a bounded read-ahead.
  std::vector<uint8_t> rbuf_;
  size_t rbody_ = 0;
  size_t rpos_ = 0;
  size_t rsize_ = 0;
  size_t rend_ = 0;
  uint8_t read_type_ = 0;
  bool read_final_ = true;
  std::string ucs2_scratch_;
};

// Appends the UTF-8 form of UTF-16LE bytes to `out` (unpaired surrogates
// become U+FFFD). Returns false when the byte count is odd.
bool AppendUtf16LeAsUtf8(std::span<const uint8_t> in, std::string& out);
// Appends the UTF-16LE form of UTF-8 text (invalid bytes become U+FFFD).
void AppendUtf8AsUtf16Le(std::string_view in, std::string& out);
// Appends one code point as UTF-8.
void AppendUtf8(uint32_t cp, std::string& out);

// Sends an ATTENTION message: a header-only packet with the final bit.
base::Result<void> SendAttention(PacketBuffer& buf);

}  // namespace zi::tds
