#include "base/gofmt.h"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdlib>

namespace zi::base {

namespace {

std::string FormatShortest(double v, bool exponent_form_allowed) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";

  // Shortest round-trip digits come from to_chars in scientific form
  // ("d.ddde±xx"); they are then laid out the way Go's %g does.
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string_view sci(buf, static_cast<size_t>(res.ptr - buf));

  std::string out;
  if (!sci.empty() && sci[0] == '-') {
    out.push_back('-');
    sci.remove_prefix(1);
  }
  size_t e = sci.find('e');
  std::string digits;
  for (char c : sci.substr(0, e))
    if (c != '.') digits.push_back(c);
  int exp = std::atoi(std::string(sci.substr(e + 1)).c_str());

  if (exponent_form_allowed && (exp < -4 || exp >= 6)) {
    out.push_back(digits[0]);
    if (digits.size() > 1) {
      out.push_back('.');
      out.append(digits, 1);
    }
    out.push_back('e');
    out.push_back(exp < 0 ? '-' : '+');
    int a = exp < 0 ? -exp : exp;
    if (a < 10) out.push_back('0');
    out.append(std::to_string(a));
    return out;
  }
  if (exp < 0) {
    out.append("0.");
    out.append(static_cast<size_t>(-exp - 1), '0');
    out.append(digits);
    return out;
  }
  size_t int_len = static_cast<size_t>(exp) + 1;
  if (digits.size() <= int_len) {
    out.append(digits);
    out.append(int_len - digits.size(), '0');
  } else {
    out.append(digits, 0, int_len);
    out.push_back('.');
    out.append(digits, int_len);
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v) { return FormatShortest(v, true); }

std::string FormatFloatPlain(double v) { return FormatShortest(v, false); }

namespace {

// Builds text right to left in a fixed buffer, the way the digits come out.
class BackWriter {
 public:
  void Put(char c) { buf_[--w_] = c; }
  void Put(std::string_view s) {
    for (size_t i = s.size(); i > 0; --i) Put(s[i - 1]);
  }
  void PutInt(uint64_t v) {
    if (v == 0) {
      Put('0');
      return;
    }
    for (; v > 0; v /= 10) Put(static_cast<char>('0' + v % 10));
  }
  // Writes the low `prec` decimal digits of v as a fraction (trailing zeros
  // dropped, no point when all are zero) and returns v / 10^prec.
  uint64_t PutFrac(uint64_t v, int prec) {
    bool print = false;
    for (int i = 0; i < prec; ++i) {
      char digit = static_cast<char>(v % 10);
      print = print || digit != 0;
      if (print) Put(static_cast<char>('0' + digit));
      v /= 10;
    }
    if (print) Put('.');
    return v;
  }
  std::string Text() const { return std::string(buf_ + w_, sizeof buf_ - w_); }

 private:
  char buf_[32];  // the longest duration, "-2562047h47m16.854775808s", is 25 bytes
  size_t w_ = sizeof buf_;
};

}  // namespace

std::string FormatDuration(Duration d) {
  int64_t n = d.count();
  if (n == 0) return "0s";
  bool neg = n < 0;
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  BackWriter w;
  if (u < 1000000000ULL) {
    // Under a second: one unit with a fraction, like 1.2ms.
    int prec;
    if (u < 1000ULL) {
      prec = 0;
      w.Put("ns");
    } else if (u < 1000000ULL) {
      prec = 3;
      w.Put("\xc2\xb5s");  // µs
    } else {
      prec = 6;
      w.Put("ms");
    }
    w.PutInt(w.PutFrac(u, prec));
  } else {
    w.Put('s');
    u = w.PutFrac(u, 9);
    w.PutInt(u % 60);
    u /= 60;
    if (u > 0) {
      w.Put('m');
      w.PutInt(u % 60);
      u /= 60;
      if (u > 0) {
        w.Put('h');
        w.PutInt(u);
      }
    }
  }
  if (neg) w.Put('-');
  return w.Text();
}

namespace {

// Quotes like Go's time package: bytes outside printable ASCII become \xNN.
std::string QuoteForError(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c >= 0x80 || c < 0x20) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xf];
    } else {
      if (c == '"' || c == '\\') out += '\\';
      out += static_cast<char>(c);
    }
  }
  out += '"';
  return out;
}

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

Result<Duration> ParseDuration(std::string_view orig) {
  auto invalid = [&] {
    return Fail("time: invalid duration " + QuoteForError(orig), ErrorKind::kInvalidArgument);
  };
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration::zero();
  if (s.empty()) return invalid();

  constexpr uint64_t kMax = uint64_t{1} << 63;
  uint64_t total = 0;
  while (!s.empty()) {
    if (!(s[0] == '.' || IsDigit(s[0]))) return invalid();
    // Integer part.
    uint64_t v = 0;
    size_t i = 0;
    for (; i < s.size() && IsDigit(s[i]); ++i) {
      if (v > kMax / 10) return invalid();
      v = v * 10 + static_cast<uint64_t>(s[i] - '0');
      if (v > kMax) return invalid();
    }
    bool pre = i > 0;
    s.remove_prefix(i);
    // Fraction: digits past what fits in 64 bits are read but ignored.
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      bool overflow = false;
      for (; j < s.size() && IsDigit(s[j]); ++j) {
        if (overflow) continue;
        if (f > (kMax - 1) / 10) {
          overflow = true;
          continue;
        }
        uint64_t y = f * 10 + static_cast<uint64_t>(s[j] - '0');
        if (y > kMax) {
          overflow = true;
          continue;
        }
        f = y;
        scale *= 10;
      }
      post = j > 0;
      s.remove_prefix(j);
    }
    if (!pre && !post) return invalid();
    // Unit.
    size_t k = 0;
    while (k < s.size() && s[k] != '.' && !IsDigit(s[k])) ++k;
    if (k == 0) {
      return Fail("time: missing unit in duration " + QuoteForError(orig),
                  ErrorKind::kInvalidArgument);
    }
    std::string_view unit_text = s.substr(0, k);
    s.remove_prefix(k);
    uint64_t unit;
    if (unit_text == "ns")
      unit = 1;
    else if (unit_text == "us" || unit_text == "\xc2\xb5s" || unit_text == "\xce\xbcs")
      unit = 1000;
    else if (unit_text == "ms")
      unit = 1000000;
    else if (unit_text == "s")
      unit = 1000000000ULL;
    else if (unit_text == "m")
      unit = 60ULL * 1000000000ULL;
    else if (unit_text == "h")
      unit = 3600ULL * 1000000000ULL;
    else {
      return Fail(
          "time: unknown unit " + QuoteForError(unit_text) + " in duration " + QuoteForError(orig),
          ErrorKind::kInvalidArgument);
    }
    if (v > kMax / unit) return invalid();
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMax) return invalid();
    }
    total += v;
    if (total > kMax) return invalid();
  }
  if (neg) return Duration(static_cast<int64_t>(~total + 1));
  if (total > kMax - 1) return invalid();
  return Duration(static_cast<int64_t>(total));
}

}  // namespace zi::base
