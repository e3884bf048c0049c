/*
 * Splits outgoing messages into packets and joins incoming packets into one byte stream, with the
 * text conversions that stream needs. A message is written with BeginMessage, any number of
 * writes, then FinishMessage. On the read side rpos_ to rsize_ is the unread part of the current
 * packet, and rsize_ to rend_ holds bytes received ahead of need. The framing functions return
 * errors, while the readers built on them throw ReadFailure.
 */
#include "tds/packet.h"

#include <algorithm>

namespace zi::tds {
namespace {

// How much a receive may take beyond one packet; bounds the memory of a
// connection while letting one receive carry many small packets.
constexpr size_t kReadAhead = 64 * 1024;

}  // namespace

PacketBuffer::PacketBuffer(Transport* transport, uint16_t packet_size)
    : transport_(transport), packet_size_(0) {
  ResizePacket(packet_size);
}

// The buffers grow but never shrink. The read buffer exceeds the packet size by kReadAhead (4096
// gives 69632), so a packet of the largest allowed size fits once it is moved to the front. Do not
// go below wpos_ in mid-message: Write computes its free room as packet_size_ - wpos_.
void PacketBuffer::ResizePacket(uint32_t size) {
  if (size < 512) size = 512;
  packet_size_ = size;
  if (wbuf_.size() < size) wbuf_.resize(size);
  if (rbuf_.size() < size + kReadAhead) rbuf_.resize(size + kReadAhead);
}

// Leaves room for the header, which SendPacket fills in when the length is known. Body bytes of an
// earlier message that were not yet sent are dropped.
void PacketBuffer::BeginMessage(uint8_t type, bool reset_connection) {
  wtype_ = type;
  wstatus_ = reset_connection ? kStatusResetConnection : 0;
  wseq_ = 1;
  wpos_ = kPacketHeaderSize;
}

base::Result<void> PacketBuffer::SendPacket(bool final) {
  uint8_t* h = wbuf_.data();
  h[0] = wtype_;
  h[1] = static_cast<uint8_t>(wstatus_ | (final ? kStatusFinal : 0));
  // The length is big-endian and includes the header: a full 4096-byte packet is written as 10 00.
  h[2] = static_cast<uint8_t>(wpos_ >> 8);
  h[3] = static_cast<uint8_t>(wpos_);
  h[4] = 0;
  h[5] = 0;
  h[6] = wseq_;
  h[7] = 0;
  auto r = transport_->Write(std::span<const uint8_t>(wbuf_.data(), wpos_));
  if (!r) return r;
  if (after_send_) {
    // Taken out and cleared before the call, so it runs once, after the first successful send, and
    // may itself install a new action.
    auto action = std::move(after_send_);
    after_send_ = nullptr;
    action();
  }
  wpos_ = kPacketHeaderSize;
  // Wraps from 255 to 0.
  wseq_ = static_cast<uint8_t>(wseq_ + 1);
  return {};
}

base::Result<void> PacketBuffer::Write(std::span<const uint8_t> data) {
  while (!data.empty()) {
    size_t room = packet_size_ - wpos_;
    // A full packet is held back until more data comes, so the last one can still get the final
    // flag. With 4096-byte packets and an 8-byte header, 4088 body bytes make one final packet,
    // not a full one followed by an empty one.
    if (room == 0) {
      if (auto r = SendPacket(false); !r) return r;
      continue;
    }
    size_t n = std::min(room, data.size());
    std::memcpy(wbuf_.data() + wpos_, data.data(), n);
    wpos_ += n;
    data = data.subspan(n);
  }
  return {};
}

base::Result<void> PacketBuffer::WriteByte(uint8_t b) {
  return Write(std::span<const uint8_t>(&b, 1));
}

base::Result<void> PacketBuffer::FinishMessage() { return SendPacket(true); }

// Makes at least n bytes available from rsize_ on, reading as much as the buffer can take. It may
// move the buffer's contents, so pointers into rbuf_ must be computed again afterwards. n must not
// exceed the size of rbuf_.
base::Result<void> PacketBuffer::Fill(size_t n) {
  while (rend_ - rsize_ < n) {
    if (rbuf_.size() - rsize_ < n) {
      // Move the unframed rest to the front; the packet before it is done.
      const size_t have = rend_ - rsize_;
      if (have != 0) std::memmove(rbuf_.data(), rbuf_.data() + rsize_, have);
      rbody_ = rpos_ = rsize_ = 0;
      rend_ = have;
    }
    auto r = transport_->Read(std::span<uint8_t>(rbuf_.data() + rend_, rbuf_.size() - rend_));
    if (!r) return std::unexpected(r.error());
    // Without this a transport that returns zero bytes would keep the loop running for ever.
    if (*r == 0) return std::unexpected(EofError());
    rend_ += *r;
  }
  return {};
}

base::Result<void> PacketBuffer::ReadNextPacket() {
  // The packet before is done, even when the read below fails.
  rbody_ = rpos_ = rsize_;
  while (interrupt_ != nullptr) {
    // The signal is acted on once: it is forgotten, the action runs, and the packet is then read
    // as usual without further polling. If the action fails, its error ends the read.
    if (interrupt_->Fired()) {
      interrupt_ = nullptr;
      if (on_interrupt_) {
        auto action = std::move(on_interrupt_);
        on_interrupt_ = nullptr;
        if (auto r = action(); !r) return r;
      }
      break;
    }
    // A packet already received needs no wait.
    const size_t have = rend_ - rsize_;
    if (have >= kPacketHeaderSize && have >= (size_t(rbuf_[rsize_ + 2]) << 8 | rbuf_[rsize_ + 3])) {
      break;
    }
    // Waiting in 50 ms steps lets the signal be noticed while the peer is silent; a plain read
    // would block past it.
    auto readable = transport_->WaitReadable(std::chrono::milliseconds(50));
    if (!readable) return std::unexpected(readable.error());
    if (*readable) break;
  }
  if (auto r = Fill(kPacketHeaderSize); !r) return r;
  const uint8_t* h = rbuf_.data() + rsize_;
  size_t size = size_t(h[2]) << 8 | h[3];
  // Both limits are tested before the body is fetched: a larger size might not fit in rbuf_, and a
  // smaller one would put the body start beyond the packet end.
  if (size > packet_size_)
    return base::Fail("invalid packet size, it is longer than buffer size",
                      base::ErrorKind::kProtocol);
  if (size < kPacketHeaderSize)
    return base::Fail("invalid packet size, it is shorter than header size",
                      base::ErrorKind::kProtocol);
  if (auto r = Fill(size); !r) return r;
  // Fill may have moved the packet to the front of the buffer.
  h = rbuf_.data() + rsize_;
  read_type_ = h[0];
  read_final_ = h[1] != 0;
  rbody_ = rpos_ = rsize_ + kPacketHeaderSize;
  rsize_ += size;
  return {};
}

void PacketBuffer::NextPacketOrThrow() {
  // A loop, because a packet may be a bare header with no body. Reading past the final packet
  // throws end of file instead of waiting for data that the message does not have.
  while (rpos_ >= rsize_) {
    if (read_final_) throw ReadFailure{EofError()};
    if (auto r = ReadNextPacket(); !r) throw ReadFailure{r.error()};
  }
}

// Copies piece by piece, so a value may straddle any number of packets.
void PacketBuffer::ReadFullSlow(uint8_t* dst, size_t n) {
  while (n > 0) {
    if (rpos_ >= rsize_) NextPacketOrThrow();
    size_t k = std::min(n, rsize_ - rpos_);
    std::memcpy(dst, rbuf_.data() + rpos_, k);
    rpos_ += k;
    dst += k;
    n -= k;
  }
}

void PacketBuffer::ReadAppend(std::string& out, size_t n) {
  while (n > 0) {
    if (rpos_ >= rsize_) NextPacketOrThrow();
    size_t k = std::min(n, rsize_ - rpos_);
    out.append(reinterpret_cast<const char*>(rbuf_.data() + rpos_), k);
    rpos_ += k;
    n -= k;
  }
}

void PacketBuffer::Skip(size_t n) {
  while (n > 0) {
    if (rpos_ >= rsize_) NextPacketOrThrow();
    size_t k = std::min(n, rsize_ - rpos_);
    rpos_ += k;
    n -= k;
  }
}

void PacketBuffer::UCS2(size_t nbytes, std::string& out) {
  ucs2_scratch_.clear();
  // All nbytes are consumed before the conversion tests for an odd count.
  ReadAppend(ucs2_scratch_, nbytes);
  auto* p = reinterpret_cast<const uint8_t*>(ucs2_scratch_.data());
  if (!AppendUtf16LeAsUtf8(std::span<const uint8_t>(p, ucs2_scratch_.size()), out)) {
    ThrowStreamError("Invalid UCS2 encoding: odd byte count " + std::to_string(nbytes));
  }
}

std::string PacketBuffer::BVarChar() {
  std::string s;
  // The prefix counts UTF-16 units, hence the doubling: a prefix of 5 is followed by 10 bytes.
  UCS2(size_t(Byte()) * 2, s);
  return s;
}

std::string PacketBuffer::UsVarChar() {
  std::string s;
  UCS2(size_t(U16()) * 2, s);
  return s;
}

// U+20AC takes the three-byte branch and becomes E2 82 AC. Surrogates are not tested for; the
// caller must have replaced them.
void AppendUtf8(uint32_t cp, std::string& out) {
  if (cp < 0x80) {
    out.push_back(static_cast<char>(cp));
  } else if (cp < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (cp >> 6)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else if (cp < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (cp >> 12)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (cp >> 18)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((cp >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (cp & 0x3F)));
  }
}

bool AppendUtf16LeAsUtf8(std::span<const uint8_t> in, std::string& out) {
  if (in.size() % 2 != 0) return false;
  size_t n = in.size() / 2;
  for (size_t i = 0; i < n; ++i) {
    uint32_t u = GetU16(in.data() + 2 * i);
    if (u < 0x80) {
      out.push_back(static_cast<char>(u));
      continue;
    }
    // A high unit followed by a low one forms one character: D83D DE00 gives 10000 + F400 + 200 =
    // 1F600 in hex. A surrogate without its partner becomes U+FFFD, and the unit after it is
    // decoded on its own.
    if (u >= 0xD800 && u < 0xDC00 && i + 1 < n) {
      uint32_t lo = GetU16(in.data() + 2 * i + 2);
      if (lo >= 0xDC00 && lo < 0xE000) {
        AppendUtf8(0x10000 + ((u - 0xD800) << 10) + (lo - 0xDC00), out);
        ++i;
        continue;
      }
    }
    if (u >= 0xD800 && u < 0xE000) u = 0xFFFD;
    AppendUtf8(u, out);
  }
  return true;
}

void AppendUtf8AsUtf16Le(std::string_view in, std::string& out) {
  auto put = [&](uint32_t u) { PutU16(out, static_cast<uint16_t>(u)); };
  size_t i = 0;
  while (i < in.size()) {
    uint8_t c = static_cast<uint8_t>(in[i]);
    // The defaults stand for invalid input: one byte is skipped and U+FFFD written, so a cut-off
    // E2 82 yields two of them.
    uint32_t cp = 0xFFFD;
    size_t len = 1;
    if (c < 0x80) {
      cp = c;
    } else {
      size_t need = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
      if (need != 0 && i + need <= in.size()) {
        // Keeps the payload bits of the lead byte: the mask is 1F for two bytes, 0F for three and
        // 07 for four.
        uint32_t v = c & (0xFF >> (need + 1));
        bool ok = true;
        for (size_t k = 1; k < need; ++k) {
          uint8_t t = static_cast<uint8_t>(in[i + k]);
          if ((t & 0xC0) != 0x80) {
            ok = false;
            break;
          }
          v = (v << 6) | (t & 0x3F);
        }
        static constexpr uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
        // kMin rejects overlong forms: C0 80 decodes to 0, below the 80 hex that a two-byte
        // sequence must reach.
        if (ok && v >= kMin[need] && v <= 0x10FFFF && !(v >= 0xD800 && v < 0xE000)) {
          cp = v;
          len = need;
        }
      }
    }
    i += len;
    if (cp >= 0x10000) {
      cp -= 0x10000;
      put(0xD800 + (cp >> 10));
      put(0xDC00 + (cp & 0x3FF));
    } else {
      put(cp);
    }
  }
}

// The message is a bare header. It starts a new message in the same write buffer, so it must not
// be sent while another one is half written.
base::Result<void> SendAttention(PacketBuffer& buf) {
  buf.BeginMessage(kPacketAttention, false);
  return buf.FinishMessage();
}

}  // namespace zi::tds
