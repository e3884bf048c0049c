// Hashes of published standards used across the agent.
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

namespace zi::base {

using Md5Digest = std::array<uint8_t, 16>;

// MD5 (RFC 1321) of the bytes of `data`.
Md5Digest Md5(std::string_view data);

// The query identifier of a digest text: the first 8 bytes of its MD5 digest
// read as an unsigned number, most significant byte first.
uint64_t QueryId(std::string_view digest_text);

// Reads the first 4 / 8 bytes of `d` most significant byte first.
uint32_t BigEndian32(const Md5Digest& d);
uint64_t BigEndian64(const Md5Digest& d);

// CRC-64 with the ECMA-182 polynomial in its reflected form, initial value and
// final xor all ones (the CRC-64/XZ parameters).
uint64_t Crc64(std::string_view data);
// Continues a CRC-64 over more data: Crc64(a + b) == Crc64Update(Crc64(a), b).
uint64_t Crc64Update(uint64_t crc, std::string_view data);

}  // namespace zi::base
