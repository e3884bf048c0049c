#include "base/format.h"

#include <charconv>
#include <cstdio>

#include "base/gofmt.h"

namespace zi::base {
namespace {

constexpr char kLower[] = "0123456789abcdef";
constexpr char kUpper[] = "0123456789ABCDEF";

bool IsTextLike(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kText:
    case Value::Kind::kError:
    case Value::Kind::kStringer:
    case Value::Kind::kDuration:
      return true;
    default:
      return false;
  }
}

bool IsInteger(const Value& v) {
  return v.kind() == Value::Kind::kInt || v.kind() == Value::Kind::kUint;
}

std::string TextOf(const Value& v) {
  if (v.kind() == Value::Kind::kDuration) return FormatDuration(Duration(v.Int()));
  return std::string(v.Text());
}

const char* TypeName(const Value& v) {
  switch (v.kind()) {
    case Value::Kind::kBool:
      return "bool";
    case Value::Kind::kInt:
      return "int";
    case Value::Kind::kUint:
      return "uint";
    case Value::Kind::kFloat:
      return "float64";
    case Value::Kind::kText:
      return "string";
    case Value::Kind::kError:
      return "error";
    case Value::Kind::kDuration:
      return "time.Duration";
    case Value::Kind::kPointer:
      return "pointer";
    case Value::Kind::kStringer:
      return "stringer";
  }
  return "?";
}

// Decodes one UTF-8 sequence at s[i]; size 1 with ok=false for an invalid byte.
struct Rune {
  uint32_t r;
  size_t size;
  bool ok;
};

Rune DecodeRune(std::string_view s, size_t i) {
  auto b = [&](size_t k) { return static_cast<uint8_t>(s[k]); };
  uint8_t c = b(i);
  if (c < 0x80) return {c, 1, true};
  size_t n;
  uint32_t r;
  uint32_t min;
  if ((c & 0xE0) == 0xC0) {
    n = 2, r = c & 0x1F, min = 0x80;
  } else if ((c & 0xF0) == 0xE0) {
    n = 3, r = c & 0x0F, min = 0x800;
  } else if ((c & 0xF8) == 0xF0) {
    n = 4, r = c & 0x07, min = 0x10000;
  } else {
    return {c, 1, false};
  }
  if (i + n > s.size()) return {c, 1, false};
  for (size_t k = 1; k < n; ++k) {
    if ((b(i + k) & 0xC0) != 0x80) return {c, 1, false};
    r = (r << 6) | (b(i + k) & 0x3F);
  }
  if (r < min || r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) return {c, 1, false};
  return {r, n, true};
}

void AppendUtf8(std::string& out, uint32_t r) {
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

// Runes Go's unicode.IsPrint rejects that matter in practice: C1 controls,
// format characters, separators and private use.
bool IsPrintRune(uint32_t r) {
  if (r < 0x80) return r >= 0x20 && r < 0x7F;
  if (r < 0xA0 || r == 0xAD) return false;
  if (r >= 0x200B && r <= 0x200F) return false;
  if (r >= 0x2028 && r <= 0x202E) return false;
  if (r >= 0x2060 && r <= 0x206F) return false;
  if (r == 0xFEFF || (r >= 0xFFF9 && r <= 0xFFFB)) return false;
  if (r >= 0xE000 && r <= 0xF8FF) return false;
  if (r >= 0xF0000) return false;
  return true;
}

void AppendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out.push_back('\\');
  out.push_back(kind);
  for (int i = digits - 1; i >= 0; --i) out.push_back(kLower[(v >> (4 * i)) & 0xF]);
}

// Appends one rune escaped as Go's quoting does; `quote` is the delimiter.
void AppendQuotedRune(std::string& out, uint32_t r, char quote) {
  if (r == static_cast<uint32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (IsPrintRune(r)) {
    AppendUtf8(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < 0x20 || r == 0x7F) {
    AppendHexEscape(out, 'x', r, 2);
  } else if (r < 0x10000) {
    AppendHexEscape(out, 'u', r, 4);
  } else {
    AppendHexEscape(out, 'U', r, 8);
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += DecodeRune(s, i).size) ++n;
  return n;
}

std::string TruncateRunes(std::string_view s, int runes) {
  size_t i = 0;
  for (int n = 0; n < runes && i < s.size(); ++n) i += DecodeRune(s, i).size;
  return std::string(s.substr(0, i));
}

struct Spec {
  bool plus = false, minus = false, sharp = false, space = false, zero = false;
  int width = -1;
  int prec = -1;
};

std::string FormatUnsigned(uint64_t u, int base, bool upper) {
  if (u == 0) return "0";
  const char* digits = upper ? kUpper : kLower;
  char buf[72];
  int n = 0;
  while (u) {
    buf[n++] = digits[u % static_cast<uint64_t>(base)];
    u /= static_cast<uint64_t>(base);
  }
  std::string s;
  while (n) s.push_back(buf[--n]);
  return s;
}

// Integer in `base` with sign handling; sets `sign_len` to the length of the
// sign and prefix that zero padding must follow.
std::string FormatInteger(const Value& v, const Spec& sp, int base, bool upper, size_t* sign_len) {
  bool neg = v.kind() == Value::Kind::kInt && v.Int() < 0;
  uint64_t mag = v.kind() == Value::Kind::kInt ? (neg ? uint64_t(0) - static_cast<uint64_t>(v.Int())
                                                      : static_cast<uint64_t>(v.Int()))
                                               : v.Uint();
  std::string digits = FormatUnsigned(mag, base, upper);
  if (sp.prec >= 0) {
    if (sp.prec == 0 && mag == 0) digits.clear();
    while (digits.size() < static_cast<size_t>(sp.prec)) digits.insert(digits.begin(), '0');
  }
  std::string prefix;
  if (neg) {
    prefix = "-";
  } else if (sp.plus) {
    prefix = "+";
  } else if (sp.space) {
    prefix = " ";
  }
  if (sp.sharp) {
    if (base == 16) prefix += upper ? "0X" : "0x";
    if (base == 8 && (digits.empty() || digits[0] != '0')) prefix += "0";
    if (base == 2) prefix += "0b";
  }
  *sign_len = prefix.size();
  return prefix + digits;
}

std::string FormatFloatVerb(double f, const Spec& sp, char verb) {
  std::string body;
  if ((verb == 'g' || verb == 'G' || verb == 'v') && sp.prec < 0) {
    body = FormatFloat(f);
    if (verb == 'G') {
      for (char& c : body)
        if (c == 'e') c = 'E';
    }
  } else {
    char fmt[8] = {'%', '.', '*', verb == 'v' ? 'g' : verb, 0};
    int prec = sp.prec >= 0 ? sp.prec : 6;
    char buf[512];
    int n = std::snprintf(buf, sizeof buf, fmt, prec, f);
    if (n < 0) n = 0;
    body.assign(buf, std::min(static_cast<size_t>(n), sizeof buf - 1));
    if (body == "nan" || body == "NAN") body = "NaN";
    if (body == "inf" || body == "INF") body = "Inf";
    if (body == "-inf" || body == "-INF") body = "-Inf";
  }
  if (body == "Inf" || body == "+Inf") {
    body = sp.plus ? "+Inf" : (sp.space ? " Inf" : "+Inf");
  } else if (body != "NaN" && body[0] != '-' && body[0] != '+') {
    if (sp.plus) {
      body.insert(body.begin(), '+');
    } else if (sp.space) {
      body.insert(body.begin(), ' ');
    }
  }
  return body;
}

void Pad(std::string& out, const std::string& body, const Spec& sp, size_t sign_len, bool zero_ok) {
  size_t n = RuneCount(body);
  if (sp.width < 0 || n >= static_cast<size_t>(sp.width)) {
    out += body;
    return;
  }
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) {
    out += body;
    out.append(fill, ' ');
  } else if (sp.zero && zero_ok) {
    out.append(body, 0, sign_len);
    out.append(fill, '0');
    out.append(body, sign_len);
  } else {
    out.append(fill, ' ');
    out += body;
  }
}

void BadVerb(std::string& out, char verb, const Value& v) {
  out += "%!";
  out.push_back(verb);
  out += '(';
  out += TypeName(v);
  out += '=';
  v.AppendTo(out);
  out += ')';
}

void FormatOne(std::string& out, const Spec& sp, char verb, const Value& v) {
  using K = Value::Kind;
  size_t sign_len = 0;
  switch (verb) {
    case 'v':
      switch (v.kind()) {
        case K::kInt:
        case K::kUint:
          return Pad(out, FormatInteger(v, sp, 10, false, &sign_len), sp, sign_len, true);
        case K::kFloat: {
          std::string b = FormatFloatVerb(v.Float(), sp, 'v');
          return Pad(out, b, sp, (b[0] == '-' || b[0] == '+' || b[0] == ' ') ? 1 : 0, true);
        }
        case K::kBool:
          return Pad(out, v.Uint() ? "true" : "false", sp, 0, false);
        case K::kPointer: {
          std::string b;
          v.AppendTo(b);
          return Pad(out, b, sp, 0, false);
        }
        default: {
          std::string t = TextOf(v);
          if (sp.prec >= 0) t = TruncateRunes(t, sp.prec);
          return Pad(out, t, sp, 0, true);
        }
      }
    case 's':
      if (!IsTextLike(v)) return BadVerb(out, verb, v);
      {
        std::string t = TextOf(v);
        if (sp.prec >= 0) t = TruncateRunes(t, sp.prec);
        return Pad(out, t, sp, 0, true);
      }
    case 'q':
      if (IsTextLike(v)) {
        std::string t = TextOf(v);
        if (sp.prec >= 0) t = TruncateRunes(t, sp.prec);
        return Pad(out, Quote(t), sp, 0, false);
      }
      if (IsInteger(v)) {
        uint64_t r = v.kind() == K::kInt ? static_cast<uint64_t>(v.Int()) : v.Uint();
        std::string b = "'";
        AppendQuotedRune(b, r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r), '\'');
        b += "'";
        return Pad(out, b, sp, 0, false);
      }
      return BadVerb(out, verb, v);
    case 'd':
    case 'o':
    case 'O':
    case 'b':
      if (!IsInteger(v)) return BadVerb(out, verb, v);
      {
        int base = verb == 'd' ? 10 : verb == 'b' ? 2 : 8;
        Spec s2 = sp;
        std::string b;
        if (verb == 'O') {
          s2.sharp = false;
          b = FormatInteger(v, s2, 8, false, &sign_len);
          b.insert(sign_len, "0o");
          sign_len += 2;
        } else {
          b = FormatInteger(v, s2, base, false, &sign_len);
        }
        return Pad(out, b, sp, sign_len, sp.prec < 0);
      }
    case 'x':
    case 'X':
      if (IsInteger(v)) {
        return Pad(out, FormatInteger(v, sp, 16, verb == 'X', &sign_len), sp, sign_len,
                   sp.prec < 0);
      }
      if (IsTextLike(v)) {
        std::string t = TextOf(v);
        if (sp.prec >= 0) t = t.substr(0, static_cast<size_t>(sp.prec));
        const char* digits = verb == 'X' ? kUpper : kLower;
        std::string b;
        if (sp.sharp && !t.empty()) b += verb == 'X' ? "0X" : "0x";
        for (unsigned char c : t) {
          b.push_back(digits[c >> 4]);
          b.push_back(digits[c & 0xF]);
        }
        return Pad(out, b, sp, 0, true);
      }
      if (v.kind() == K::kPointer) {
        Spec s2 = sp;
        s2.sharp = true;
        return Pad(out, FormatInteger(Value(v.Uint()), s2, 16, verb == 'X', &sign_len), sp,
                   sign_len, true);
      }
      return BadVerb(out, verb, v);
    case 'c':
      if (!IsInteger(v)) return BadVerb(out, verb, v);
      {
        uint64_t r = v.kind() == K::kInt ? static_cast<uint64_t>(v.Int()) : v.Uint();
        std::string b;
        AppendUtf8(b, r > 0x10FFFF ? 0xFFFD : static_cast<uint32_t>(r));
        return Pad(out, b, sp, 0, false);
      }
    case 'f':
    case 'F':
    case 'e':
    case 'E':
    case 'g':
    case 'G':
      if (v.kind() != K::kFloat) return BadVerb(out, verb, v);
      {
        std::string b = FormatFloatVerb(v.Float(), sp, verb == 'F' ? 'f' : verb);
        bool finite = b.find("Inf") == std::string::npos && b != "NaN";
        return Pad(out, b, sp, (b[0] == '-' || b[0] == '+' || b[0] == ' ') ? 1 : 0, finite);
      }
    case 't':
      if (v.kind() != K::kBool) return BadVerb(out, verb, v);
      return Pad(out, v.Uint() ? "true" : "false", sp, 0, false);
    case 'p':
      if (v.kind() != K::kPointer) return BadVerb(out, verb, v);
      {
        std::string b;
        v.AppendTo(b);
        return Pad(out, b, sp, 0, false);
      }
    default:
      return BadVerb(out, verb, v);
  }
}

// Reads a decimal number at f[i]; -1 when there is none.
int ReadNumber(std::string_view f, size_t& i) {
  if (i >= f.size() || f[i] < '0' || f[i] > '9') return -1;
  int n = 0;
  while (i < f.size() && f[i] >= '0' && f[i] <= '9') {
    if (n < 1000000) n = n * 10 + (f[i] - '0');
    ++i;
  }
  return n;
}

}  // namespace

void Value::AppendTo(std::string& out) const {
  switch (kind_) {
    case Kind::kBool:
      out += u_ ? "true" : "false";
      return;
    case Kind::kInt: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, i_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kUint: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, u_);
      out.append(buf, r.ptr);
      return;
    }
    case Kind::kFloat:
      out += FormatFloat(f_);
      return;
    case Kind::kDuration:
      out += FormatDuration(Duration(i_));
      return;
    case Kind::kPointer:
      if (u_ == 0) {
        out += "<nil>";
      } else {
        out += "0x";
        out += FormatUnsigned(u_, 16, false);
      }
      return;
    case Kind::kText:
    case Kind::kError:
    case Kind::kStringer:
      out += Text();
      return;
  }
}

std::string Sprint(std::span<const Value> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0 && !values[i].IsText() && !values[i - 1].IsText()) out.push_back(' ');
    values[i].AppendTo(out);
  }
  return out;
}

std::string Sprintln(std::span<const Value> values) {
  std::string out;
  for (size_t i = 0; i < values.size(); ++i) {
    if (i > 0) out.push_back(' ');
    values[i].AppendTo(out);
  }
  out.push_back('\n');
  return out;
}

std::string Sprintf(std::string_view f, std::span<const Value> args) {
  std::string out;
  out.reserve(f.size() + 16 * args.size());
  size_t argi = 0;
  size_t i = 0;
  while (i < f.size()) {
    if (f[i] != '%') {
      size_t j = f.find('%', i);
      if (j == std::string_view::npos) j = f.size();
      out.append(f.substr(i, j - i));
      i = j;
      continue;
    }
    ++i;
    Spec sp;
    for (bool more = true; more && i < f.size();) {
      switch (f[i]) {
        case '+':
          sp.plus = true;
          ++i;
          break;
        case '-':
          sp.minus = true;
          ++i;
          break;
        case '#':
          sp.sharp = true;
          ++i;
          break;
        case ' ':
          sp.space = true;
          ++i;
          break;
        case '0':
          sp.zero = true;
          ++i;
          break;
        default:
          more = false;
      }
    }
    if (i < f.size() && f[i] == '*') {
      ++i;
      if (argi < args.size() && IsInteger(args[argi])) {
        int64_t w = args[argi].kind() == Value::Kind::kInt
                        ? args[argi].Int()
                        : static_cast<int64_t>(args[argi].Uint());
        ++argi;
        if (w < 0) {
          sp.minus = true;
          w = -w;
        }
        sp.width = w > 1000000 ? 1000000 : static_cast<int>(w);
      } else {
        if (argi < args.size()) ++argi;
        out += "%!(BADWIDTH)";
      }
    } else {
      sp.width = ReadNumber(f, i);
    }
    if (i < f.size() && f[i] == '.') {
      ++i;
      if (i < f.size() && f[i] == '*') {
        ++i;
        if (argi < args.size() && IsInteger(args[argi])) {
          int64_t p = args[argi].kind() == Value::Kind::kInt
                          ? args[argi].Int()
                          : static_cast<int64_t>(args[argi].Uint());
          ++argi;
          sp.prec = p < 0 ? -1 : (p > 1000000 ? 1000000 : static_cast<int>(p));
        } else {
          if (argi < args.size()) ++argi;
          out += "%!(BADPREC)";
        }
      } else {
        sp.prec = ReadNumber(f, i);
        if (sp.prec < 0) sp.prec = 0;
      }
    }
    if (sp.minus) sp.zero = false;
    if (i >= f.size()) {
      out += "%!(NOVERB)";
      break;
    }
    char verb = f[i++];
    if (verb == '%') {
      out.push_back('%');
      continue;
    }
    if (argi >= args.size()) {
      out += "%!";
      out.push_back(verb);
      out += "(MISSING)";
      continue;
    }
    FormatOne(out, sp, verb, args[argi++]);
  }
  if (argi < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argi; k < args.size(); ++k) {
      if (k > argi) out += ", ";
      out += TypeName(args[k]);
      out += '=';
      args[k].AppendTo(out);
    }
    out += ')';
  }
  return out;
}

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    Rune r = DecodeRune(s, i);
    if (!r.ok) {
      AppendHexEscape(out, 'x', static_cast<uint8_t>(s[i]), 2);
    } else {
      AppendQuotedRune(out, r.r, '"');
    }
    i += r.size;
  }
  out += '"';
  return out;
}

}  // namespace zi::base
