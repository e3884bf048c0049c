#include "tds/decimal.h"

namespace zi::tds::decimal {

Decimal Decimal::FromBytes(bool positive, std::span<const uint8_t> magnitude, uint8_t prec,
                           uint8_t scale) {
  Decimal d;
  d.positive = positive;
  d.prec = prec;
  d.scale = scale;
  for (size_t i = 0; i < magnitude.size() && i < 16; ++i) {
    d.integer[i / 4] |= uint32_t(magnitude[i]) << (8 * (i % 4));
  }
  return d;
}

void AppendScaled(std::string& out, bool negative, unsigned __int128 magnitude, uint8_t scale) {
  // 39 digits hold any 128-bit value; 10^19 is the largest power of ten in
  // 64 bits, so two divisions split off 19 digits each.
  char digits[48];
  int n = 0;
  constexpr uint64_t kTen19 = 10000000000000000000ull;
  while (magnitude != 0) {
    uint64_t chunk = static_cast<uint64_t>(magnitude % kTen19);
    magnitude /= kTen19;
    for (int k = 0; k < 19 && (chunk != 0 || magnitude != 0); ++k) {
      digits[n++] = static_cast<char>('0' + chunk % 10);
      chunk /= 10;
    }
  }
  // digits[] holds the digits least significant first; n == 0 for zero.
  if (negative && n > 0) out.push_back('-');
  if (n <= scale) {
    out.push_back('0');
    if (scale > 0) {
      out.push_back('.');
      out.append(scale - n, '0');
      for (int i = n - 1; i >= 0; --i) out.push_back(digits[i]);
    }
    return;
  }
  for (int i = n - 1; i >= 0; --i) {
    out.push_back(digits[i]);
    if (i == scale && scale > 0) out.push_back('.');
  }
}

void Decimal::AppendTo(std::string& out) const {
  unsigned __int128 m = 0;
  for (int i = 3; i >= 0; --i) m = (m << 32) | integer[i];
  AppendScaled(out, !positive, m, scale);
}

std::string Decimal::String() const {
  std::string s;
  AppendTo(s);
  return s;
}

}  // namespace zi::tds::decimal
