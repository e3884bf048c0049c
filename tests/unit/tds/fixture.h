// Helpers for the wire-client tests: an in-memory transport and builders of
// TDS packets from hand-written bytes.
#pragma once

#include <algorithm>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <string>
#include <vector>

#include "tds/transport.h"

namespace zi::tds::testing {

using Bytes = std::vector<uint8_t>;

inline Bytes B(std::initializer_list<int> v) {
  Bytes b;
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
  return b;
}

inline Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes out;
  for (const auto& p : parts) out.insert(out.end(), p.begin(), p.end());
  return out;
}

inline Bytes U16(uint16_t v) { return B({v & 0xFF, v >> 8}); }
inline Bytes U32(uint32_t v) {
  return B({int(v & 0xFF), int(v >> 8 & 0xFF), int(v >> 16 & 0xFF), int(v >> 24)});
}
inline Bytes U64(uint64_t v) { return Cat({U32(uint32_t(v)), U32(uint32_t(v >> 32))}); }

// UTF-16LE of ASCII text.
inline Bytes Ucs2(const std::string& s) {
  Bytes b;
  for (unsigned char c : s) {
    b.push_back(c);
    b.push_back(0);
  }
  return b;
}
inline Bytes BVarChar(const std::string& s) { return Cat({B({int(s.size())}), Ucs2(s)}); }
inline Bytes UsVarChar(const std::string& s) { return Cat({U16(uint16_t(s.size())), Ucs2(s)}); }

// One packet with the given body.
inline Bytes Packet(uint8_t type, bool final, const Bytes& body, uint8_t seq = 1) {
  size_t len = body.size() + 8;
  Bytes p = B({type, final ? 1 : 0, int(len >> 8), int(len & 0xFF), 0, 0, seq, 0});
  p.insert(p.end(), body.begin(), body.end());
  return p;
}

// A reply message whose body is split into packets at the given offsets.
inline Bytes ReplySplit(const Bytes& body, std::vector<size_t> cuts) {
  cuts.push_back(body.size());
  Bytes out;
  size_t start = 0;
  uint8_t seq = 1;
  for (size_t i = 0; i < cuts.size(); ++i) {
    Bytes part(body.begin() + start, body.begin() + cuts[i]);
    Bytes p = Packet(0x04, i + 1 == cuts.size(), part, seq++);
    out.insert(out.end(), p.begin(), p.end());
    start = cuts[i];
  }
  return out;
}
inline Bytes Reply(const Bytes& body) { return ReplySplit(body, {}); }

// Serves a fixed byte sequence, at most `chunk` bytes per Read, and records
// everything written.
class MemoryTransport : public Transport {
 public:
  explicit MemoryTransport(Bytes data = {}, size_t chunk = 1 << 20)
      : data_(std::move(data)), chunk_(chunk) {}
  void Append(const Bytes& more) { data_.insert(data_.end(), more.begin(), more.end()); }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    ++reads;
    if (pos_ >= data_.size()) return std::unexpected(EofError());
    size_t n = std::min({buf.size(), data_.size() - pos_, chunk_});
    std::copy_n(data_.begin() + pos_, n, buf.begin());
    pos_ += n;
    return n;
  }
  base::Result<void> Write(std::span<const uint8_t> data) override {
    if (fail_writes) return base::Fail("write failed", base::ErrorKind::kIo);
    writes.emplace_back(data.begin(), data.end());
    return {};
  }
  void Close() override { closed = true; }

  std::vector<Bytes> writes;
  size_t reads = 0;  // Read calls, successful or not
  bool fail_writes = false;
  bool closed = false;

 private:
  Bytes data_;
  size_t chunk_;
  size_t pos_ = 0;
};

}  // namespace zi::tds::testing

namespace zi::tds::testing {
// Bytes from hex text with optional spaces: "30 ff" -> {0x30, 0xff}.
inline Bytes H(const std::string& hex) {
  Bytes b;
  std::string digits;
  for (char c : hex) {
    if (c != ' ') digits.push_back(c);
  }
  for (size_t i = 0; i + 1 < digits.size(); i += 2) {
    b.push_back(static_cast<uint8_t>(std::stoi(digits.substr(i, 2), nullptr, 16)));
  }
  return b;
}
}  // namespace zi::tds::testing
