// Shared between the digest sources; not part of the library's interface.
#pragma once

#include <re2/re2.h>

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "digest/digest.h"
#include "digest/settings.h"

namespace zi::digest::internal {

// Character classes, one table lookup per byte.
enum : uint16_t {
  kSpace = 1 << 0,       // 0x00..0x20 and 0xA0
  kWordChar = 1 << 1,    // 0-9 A-Z a-z _
  kLetter = 1 << 2,      // A-Z a-z
  kHex = 1 << 3,         // 0-9 A-F a-f
  kHexLetter = 1 << 4,   // A-F a-f
  kValueOp = 1 << 5,     // * + - / < = > %
  kTokenStart = 1 << 6,  // " # % * + - / 0-9 ; < = > A-Z _ ` a-z
  kDigit = 1 << 7,
  kUpper = 1 << 8,
  kLower = 1 << 9,
};

struct CharTable {
  std::array<uint16_t, 256> bits{};
  constexpr CharTable() {
    for (int c = 0; c <= 0x20; ++c) bits[c] |= kSpace;
    bits[0xA0] |= kSpace;
    for (int c = '0'; c <= '9'; ++c) bits[c] |= kWordChar | kHex | kDigit | kTokenStart;
    for (int c = 'A'; c <= 'Z'; ++c) bits[c] |= kWordChar | kLetter | kUpper | kTokenStart;
    for (int c = 'a'; c <= 'z'; ++c) bits[c] |= kWordChar | kLetter | kLower | kTokenStart;
    for (int c = 'A'; c <= 'F'; ++c) bits[c] |= kHex | kHexLetter;
    for (int c = 'a'; c <= 'f'; ++c) bits[c] |= kHex | kHexLetter;
    bits['_'] |= kWordChar | kTokenStart;
    for (char c : {'*', '+', '-', '/', '<', '=', '>', '%'})
      bits[static_cast<unsigned char>(c)] |= kValueOp;
    for (char c : {'"', '#', '%', '*', '+', '-', '/', ';', '<', '=', '>', '`'})
      bits[static_cast<unsigned char>(c)] |= kTokenStart;
  }
};
inline constexpr CharTable kChars;

inline bool Is(unsigned char c, uint16_t cls) { return (kChars.bits[c] & cls) != 0; }
inline bool IsSpace(unsigned char c) { return Is(c, kSpace); }
inline bool IsWordChar(unsigned char c) { return Is(c, kWordChar); }
inline bool IsDigit(unsigned char c) { return Is(c, kDigit); }
inline bool IsHex(unsigned char c) { return Is(c, kHex); }
inline bool IsLower(unsigned char c) { return Is(c, kLower); }
inline bool IsUpper(unsigned char c) { return Is(c, kUpper); }
inline char ToLower(unsigned char c) {
  return IsUpper(c) ? static_cast<char>(c + 32) : static_cast<char>(c);
}

// RE2 options matching Go's regexp syntax and semantics; errors are returned,
// never logged.
RE2::Options RegexpOptions();
// The compile error of `re` in Go's wording.
std::string RegexpError(const RE2& re);

// Plain form of digestValue: lower-case letters, digits and `_` kept, upper
// case lowered, every other byte a single `_` (none at the start, none after
// another `_`).
void AppendDigestValue(std::string_view in, std::string& out);

// Tag extraction from one comment body, appending the tags `settings`
// accepts.
void ExtractTags(std::string_view body, std::string_view sep, std::string_view split,
                 const Settings& settings, std::vector<Tag>& tags);

}  // namespace zi::digest::internal
