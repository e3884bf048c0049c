// Little-endian integers as TDS, NTLM and the type codec carry them, low
// byte first: writers append to a message under construction, readers look
// at bytes already received. The few big-endian fields (the packet header,
// pre-login offsets) are spelled out where they occur.
//
// Readers do not check bounds: the caller has made sure the bytes are there.
// Every function is pure; any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace zi::tds {

// Appends the `n` low bytes of `v` (n at most 8).
inline void PutUint(std::string& out, uint64_t v, size_t n) {
  for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>(v >> (8 * i)));
}
inline void PutU16(std::string& out, uint16_t v) { PutUint(out, v, 2); }
inline void PutU32(std::string& out, uint32_t v) { PutUint(out, v, 4); }
inline void PutU64(std::string& out, uint64_t v) { PutUint(out, v, 8); }

// The first `n` bytes of `b` (n at most 8).
inline uint64_t GetUint(std::span<const uint8_t> b, size_t n) {
  uint64_t v = 0;
  for (size_t i = 0; i < n; ++i) v |= uint64_t(b[i]) << (8 * i);
  return v;
}
inline uint16_t GetU16(const uint8_t* p) { return static_cast<uint16_t>(p[0] | p[1] << 8); }
inline uint32_t GetU32(const uint8_t* p) {
  return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t GetU64(const uint8_t* p) { return GetU32(p) | uint64_t(GetU32(p + 4)) << 32; }

// The same over the bytes of `s` from offset `at`.
inline uint16_t GetU16(std::string_view s, size_t at) {
  return GetU16(reinterpret_cast<const uint8_t*>(s.data()) + at);
}
inline uint32_t GetU32(std::string_view s, size_t at) {
  return GetU32(reinterpret_cast<const uint8_t*>(s.data()) + at);
}

}  // namespace zi::tds
