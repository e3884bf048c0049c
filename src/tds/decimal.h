// Decimal: the exact value of a DECIMAL/NUMERIC column (a 128-bit unsigned
// magnitude, a sign, a precision and a scale) and its decimal text. Exact
// integer arithmetic only; no floating point anywhere.
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

namespace zi::tds::decimal {

struct Decimal {
  std::array<uint32_t, 4> integer{};  // magnitude, least significant word first
  bool positive = true;
  uint8_t prec = 0;
  uint8_t scale = 0;

  // Builds one from the wire form: up to 16 little-endian magnitude bytes.
  static Decimal FromBytes(bool positive, std::span<const uint8_t> magnitude, uint8_t prec,
                           uint8_t scale);
  // The decimal text: digits with a point `scale` digits from the right,
  // "0" before the point when no integer digit remains, "-" for negative
  // non-zero values (12345/2 -> "123.45", 5/3 -> "0.005", 0/2 -> "0.00").
  std::string String() const;
  void AppendTo(std::string& out) const;
};

// Appends the text of a signed count of 10^-scale units (MONEY uses scale 4:
// 1 -> "0.0001", -12345 -> "-1.2345").
void AppendScaled(std::string& out, bool negative, unsigned __int128 magnitude, uint8_t scale);

}  // namespace zi::tds::decimal
