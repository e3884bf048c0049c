#include "config/kinds.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>
#include <string>

namespace zi::config {
namespace {

base::Result<void> ParseFail() {
  return base::Fail(std::string(kParseError), base::ErrorKind::kInvalidArgument);
}
base::Result<void> RangeFail() {
  return base::Fail(std::string(kRangeError), base::ErrorKind::kInvalidArgument);
}

char Lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (Lower(a[i]) != Lower(b[i])) return false;
  }
  return true;
}

// Underscores may stand only between digits, or between a base prefix and a
// digit (Go's literal syntax).
bool UnderscoreOK(std::string_view s) {
  char saw = '^';
  size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (Lower(s[1]) == 'b' || Lower(s[1]) == 'o' || Lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = Lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    const char c = s[i];
    if ((c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') return false;
      saw = '_';
      continue;
    }
    if (saw == '_') return false;
    saw = '!';
  }
  return saw != '_';
}

}  // namespace

base::Result<bool> ParseBool(std::string_view s) {
  for (std::string_view t : {"1", "t", "T", "TRUE", "true", "True"}) {
    if (s == t) return true;
  }
  for (std::string_view f : {"0", "f", "F", "FALSE", "false", "False"}) {
    if (s == f) return false;
  }
  return std::unexpected(ParseFail().error());
}

base::Result<uint64_t> ParseUint(std::string_view s, int bits) {
  if (s.empty()) return std::unexpected(ParseFail().error());
  const std::string_view whole = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && Lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && Lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const uint64_t max =
      bits >= 64 ? std::numeric_limits<uint64_t>::max() : (uint64_t{1} << bits) - 1;
  uint64_t n = 0;
  bool underscores = false;
  for (char c : s) {
    unsigned d;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (c >= '0' && c <= '9') {
      d = static_cast<unsigned>(c - '0');
    } else if (Lower(c) >= 'a' && Lower(c) <= 'z') {
      d = static_cast<unsigned>(Lower(c) - 'a' + 10);
    } else {
      return std::unexpected(ParseFail().error());
    }
    if (d >= base) return std::unexpected(ParseFail().error());
    if (n > (max - d) / base) return std::unexpected(RangeFail().error());
    n = n * base + d;
  }
  if (underscores && !UnderscoreOK(whole)) return std::unexpected(ParseFail().error());
  return n;
}

base::Result<int64_t> ParseInt(std::string_view s, int bits) {
  if (s.empty()) return std::unexpected(ParseFail().error());
  bool negative = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    negative = s[0] == '-';
    digits.remove_prefix(1);
  }
  auto u = ParseUint(digits, 64);
  if (!u) return std::unexpected(u.error());
  const uint64_t cutoff = uint64_t{1} << (bits - 1);
  if (!negative && *u >= cutoff) return std::unexpected(RangeFail().error());
  if (negative && *u > cutoff) return std::unexpected(RangeFail().error());
  if (negative) return static_cast<int64_t>(~*u + 1);
  return static_cast<int64_t>(*u);
}

base::Result<double> ParseFloat(std::string_view s) {
  std::string_view body = s;
  bool negative = false;
  if (!body.empty() && (body[0] == '+' || body[0] == '-')) {
    negative = body[0] == '-';
    body.remove_prefix(1);
  }
  if (EqualFold(body, "inf") || EqualFold(body, "infinity")) {
    return negative ? -std::numeric_limits<double>::infinity()
                    : std::numeric_limits<double>::infinity();
  }
  if (EqualFold(s, "nan")) return std::numeric_limits<double>::quiet_NaN();

  // Check Go's literal syntax, collecting the text without underscores for
  // strtod (which would also accept forms Go refuses).
  std::string clean;
  clean.reserve(s.size());
  if (negative) clean.push_back('-');
  size_t i = 0;
  bool hex = false;
  if (body.size() >= 2 && body[0] == '0' && Lower(body[1]) == 'x') {
    hex = true;
    clean.append("0x");
    i = 2;
  }
  auto is_digit = [hex](char c) {
    return (c >= '0' && c <= '9') || (hex && Lower(c) >= 'a' && Lower(c) <= 'f');
  };
  bool underscores = false;
  int mantissa_digits = 0;
  bool dot = false;
  for (; i < body.size(); ++i) {
    const char c = body[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (dot) break;
      dot = true;
      clean.push_back(c);
    } else if (is_digit(c)) {
      ++mantissa_digits;
      clean.push_back(c);
    } else {
      break;
    }
  }
  if (mantissa_digits == 0) return std::unexpected(ParseFail().error());
  if (i < body.size()) {
    const char e = Lower(body[i]);
    if (e != (hex ? 'p' : 'e')) return std::unexpected(ParseFail().error());
    clean.push_back(e);
    ++i;
    if (i < body.size() && (body[i] == '+' || body[i] == '-')) clean.push_back(body[i++]);
    int exp_digits = 0;
    for (; i < body.size(); ++i) {
      const char c = body[i];
      if (c == '_') {
        underscores = true;
      } else if (c >= '0' && c <= '9') {
        ++exp_digits;
        clean.push_back(c);
      } else {
        return std::unexpected(ParseFail().error());
      }
    }
    if (exp_digits == 0) return std::unexpected(ParseFail().error());
  } else if (hex) {
    return std::unexpected(ParseFail().error());  // a hex mantissa needs its p exponent
  }
  if (underscores && !UnderscoreOK(s)) return std::unexpected(ParseFail().error());

  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) return std::unexpected(ParseFail().error());
  if (errno == ERANGE && std::isinf(v)) return std::unexpected(RangeFail().error());
  return v;
}

namespace internal {

void UnsupportedKind(std::string_view name) {
  throw base::Fault("variable type not supported for option " + std::string(name));
}

base::Result<void> FloatValue::Set(std::string_view text) {
  auto v = ParseFloat(text);
  if (!v) return std::unexpected(v.error());
  *v_ = *v;
  return {};
}

base::Result<void> DurationValue::Set(std::string_view text) {
  auto d = base::ParseDuration(text);
  if (!d) return ParseFail();
  *v_ = *d;
  return {};
}

}  // namespace internal
}  // namespace zi::config
