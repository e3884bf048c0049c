/*
 * Builds JSON text by appending to one string, with commas and colons placed by the writer so
 * callers only name keys and values. Every value and key first passes through BeforeValue, which
 * reads a stack of open containers and a flag saying a key was just written. Callers must pair
 * each Begin with its End and put exactly one value after each key, because nesting is not
 * checked. Strings go through a byte-wise UTF-8 check and escaping; numbers that JSON cannot hold
 * leave null in the text and an error to be read before use.
 */
#include "api/json_writer.h"

#include <charconv>
#include <cmath>

namespace zi::api {

namespace {

constexpr char kHex[] = "0123456789abcdef";

// Length of the valid UTF-8 sequence at s[i], or 0 when it is not valid.
size_t Utf8Len(std::string_view s, size_t i) {
  // Does no bounds check of its own. The range tests below run cont first, which checks the size,
  // so b(i + 1) is never read past the end.
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  auto cont = [&](size_t k) { return k < s.size() && (b(k) & 0xc0) == 0x80; };
  if (c < 0x80) return 1;
  // 0xc0 and 0xc1 are left out because they could only start overlong forms of ASCII, such as c1
  // 81 for "A".
  if (c >= 0xc2 && c <= 0xdf) return cont(i + 1) ? 2 : 0;
  if (c >= 0xe0 && c <= 0xef) {
    if (!cont(i + 1) || !cont(i + 2)) return 0;
    if (c == 0xe0 && b(i + 1) < 0xa0) return 0;  // overlong
    if (c == 0xed && b(i + 1) > 0x9f) return 0;  // surrogates
    return 3;
  }
  if (c >= 0xf0 && c <= 0xf4) {
    if (!cont(i + 1) || !cont(i + 2) || !cont(i + 3)) return 0;
    // After f0, a second byte below 0x90 would encode a code point under U+10000, which has a
    // shorter form; after f4, one above 0x8f would pass U+10FFFF.
    if (c == 0xf0 && b(i + 1) < 0x90) return 0;
    if (c == 0xf4 && b(i + 1) > 0x8f) return 0;
    return 4;
  }
  return 0;
}

void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"':
          out += "\\\"";
          break;
        case '\\':
          out += "\\\\";
          break;
        case '\n':
          out += "\\n";
          break;
        case '\r':
          out += "\\r";
          break;
        case '\t':
          out += "\\t";
          break;
        case '\b':
          out += "\\b";
          break;
        case '\f':
          out += "\\f";
          break;
        case '<':
        case '>':
        case '&':
        default:
          if (c < 0x20 || c == '<' || c == '>' || c == '&') {
            out += "\\u00";
            out += kHex[c >> 4];
            out += kHex[c & 15];
          } else {
            out += static_cast<char>(c);
          }
      }
      i++;
      continue;
    }
    size_t n = Utf8Len(s, i);
    if (n == 0) {
      // Skips one byte, not a whole sequence, so decoding resumes at the next possible start. A
      // cut-off e2 82 at the end becomes two replacement characters.
      out += "\\ufffd";
      i++;
      continue;
    }
    // U+2028 and U+2029 break JavaScript string literals.
    if (n == 3 && c == 0xe2 && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
        (static_cast<unsigned char>(s[i + 2]) & 0xfe) == 0xa8) {
      // The two differ only in the lowest bit of the last byte, a8 against a9, which the mask 0xfe
      // ignored.
      out += static_cast<unsigned char>(s[i + 2]) == 0xa8 ? "\\u2028" : "\\u2029";
      i += 3;
      continue;
    }
    out.append(s.substr(i, n));
    i += n;
  }
  out += '"';
}

}  // namespace

std::string Base64(std::string_view bytes) {
  static constexpr char kAlphabet[] =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  out.reserve((bytes.size() + 2) / 3 * 4);
  size_t i = 0;
  auto u = [&](size_t k) { return static_cast<uint32_t>(static_cast<unsigned char>(bytes[k])); };
  for (; i + 3 <= bytes.size(); i += 3) {
    uint32_t v = u(i) << 16 | u(i + 1) << 8 | u(i + 2);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += kAlphabet[(v >> 6) & 63];
    out += kAlphabet[v & 63];
  }
  // One or two leftover bytes are padded with zero bits. "Ma" gives v = 0x4d6100, so indexes 19,
  // 22 and 4, hence "TWE="; "M" alone gives "TQ==".
  if (size_t rest = bytes.size() - i; rest > 0) {
    uint32_t v = u(i) << 16 | (rest == 2 ? u(i + 1) << 8 : 0);
    out += kAlphabet[v >> 18];
    out += kAlphabet[(v >> 12) & 63];
    out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
    out += '=';
  }
  return out;
}

std::string JsonQuote(std::string_view s) {
  std::string out;
  AppendQuoted(out, s);
  return out;
}

// Decides whether a comma is due. For {"a":1,"b":2}, key a finds first_ true and clears it, value
// 1 only clears after_key_, and key b then writes the comma. At top level the stack is empty and
// nothing is added.
void JsonWriter::BeforeValue() {
  if (after_key_) {
    after_key_ = false;
    return;
  }
  if (!first_.empty()) {
    if (!first_.back()) out_ += ',';
    first_.back() = false;
  }
}

void JsonWriter::BeginObject() {
  BeforeValue();
  out_ += '{';
  first_.push_back(true);
}

// Must match an open container, since popping an empty stack is undefined.
void JsonWriter::EndObject() {
  out_ += '}';
  first_.pop_back();
}

void JsonWriter::BeginArray() {
  BeforeValue();
  out_ += '[';
  first_.push_back(true);
}

void JsonWriter::EndArray() {
  out_ += ']';
  first_.pop_back();
}

void JsonWriter::Key(std::string_view key) {
  BeforeValue();
  AppendQuoted(out_, key);
  out_ += ':';
  after_key_ = true;
}

void JsonWriter::String(std::string_view s) {
  BeforeValue();
  AppendQuoted(out_, s);
}

void JsonWriter::Bytes(std::string_view bytes) {
  BeforeValue();
  out_ += '"';
  out_ += Base64(bytes);
  out_ += '"';
}

void JsonWriter::Int(int64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::Uint(uint64_t v) {
  BeforeValue();
  out_ += std::to_string(v);
}

void JsonWriter::UintAsString(uint64_t v) {
  BeforeValue();
  out_ += '"';
  out_ += std::to_string(v);
  out_ += '"';
}

void JsonWriter::Float(double v) {
  BeforeValue();
  if (std::isnan(v) || std::isinf(v)) {
    // Keeps the first error only. The null that follows holds the value's place, so the rest of
    // the document stays well formed.
    if (!error_) {
      error_ = base::Error(std::string("json: unsupported value: ") + (std::isnan(v) ? "NaN"
                                                                       : v > 0       ? "+Inf"
                                                                                     : "-Inf"),
                           base::ErrorKind::kInvalidArgument);
    }
    out_ += "null";
    return;
  }
  char buf[64];
  double a = std::fabs(v);
  // Zero is excluded because it is below 1e-6 yet must print as 0. The fixed form is thus limited
  // to 21 integer digits, and shortest digits for small values also fit in buf.
  bool exp = a != 0 && (a < 1e-6 || a >= 1e21);
  auto [end, ec] = std::to_chars(buf, buf + sizeof buf, v,
                                 exp ? std::chars_format::scientific : std::chars_format::fixed);
  std::string text(buf, end);
  if (exp) {
    // 1e-07 -> 1e-7: the exponent carries no leading zero.
    size_t n = text.size();
    // Only negative one-digit exponents match: to_chars writes at least two digits, and positive
    // exponents here start at 21. "1e-10" has a 1 in that place and stays.
    if (n >= 4 && text[n - 4] == 'e' && text[n - 3] == '-' && text[n - 2] == '0')
      text.erase(n - 2, 1);
  }
  out_ += text;
}

void JsonWriter::Bool(bool v) {
  BeforeValue();
  out_ += v ? "true" : "false";
}

void JsonWriter::Null() {
  BeforeValue();
  out_ += "null";
}

void JsonWriter::Raw(std::string_view json) {
  BeforeValue();
  out_ += json;
}

}  // namespace zi::api
