/*
 * Turns the text of a connection string into ConnectParams in two stages. SplitConnectionString
 * picks one of three syntaxes by prefix, and its splitter produces a map with lower-case keys;
 * InterpretKeys then converts and checks the values without knowing which syntax they came from.
 * ParseConnectParams joins the two and passes on the first error. Numbers and booleans are read by
 * Go's rules, and error texts quote input in Go's style. The functions share no mutable state, and
 * keys that InterpretKeys does not look up are ignored.
 */
#include "tds/connparams.h"

#include <fmt/format.h>
#include <unistd.h>

#include <climits>
#include <vector>

namespace zi::tds {
namespace {

using base::ErrorKind;
using base::Fail;

// Decodes one UTF-8 rune at s[i]; invalid bytes are one rune U+FFFD.
uint32_t DecodeRune(std::string_view s, size_t i, size_t* len) {
  // The caller must pass an i inside s. The length starts at 1 and grows only on success, so after
  // a bad byte the caller moves on by one byte and tries again there.
  uint8_t c = static_cast<uint8_t>(s[i]);
  *len = 1;
  if (c < 0x80) return c;
  // The high bits of the lead byte give the length: 0xC2 starts with 110, hence 2 bytes. A stray
  // continuation byte matches no pattern and gives 0.
  size_t need = (c >> 5) == 0x6 ? 2 : (c >> 4) == 0xE ? 3 : (c >> 3) == 0x1E ? 4 : 0;
  if (need == 0 || i + need > s.size()) return 0xFFFD;
  // Keeps the payload bits of the lead byte, to which each further byte adds six. For C2 A0 the
  // mask is 0x1F: 0xC2 leaves 2, and 2 shifted by 6 plus 0x20 is 0xA0, the no-break space.
  uint32_t v = c & (0xFF >> (need + 1));
  for (size_t k = 1; k < need; ++k) {
    uint8_t t = static_cast<uint8_t>(s[i + k]);
    if ((t & 0xC0) != 0x80) return 0xFFFD;
    v = (v << 6) | (t & 0x3F);
  }
  *len = need;
  return v;
}

// Unicode white space (the White_Space property).
bool IsSpace(uint32_t r) {
  switch (r) {
    case '\t':
    case '\n':
    case '\v':
    case '\f':
    case '\r':
    case ' ':
    case 0x85:
    case 0xA0:
    case 0x1680:
    case 0x2028:
    case 0x2029:
    case 0x202F:
    case 0x205F:
    case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

// Removes whole runes, so a multi-byte space such as C2 A0 goes as one and no half of a character
// is left behind.
std::string_view TrimRight(std::string_view s) {
  while (!s.empty()) {
    // Walk back to the start of the last rune.
    size_t start = s.size() - 1;
    while (start > 0 && (static_cast<uint8_t>(s[start]) & 0xC0) == 0x80) --start;
    size_t len;
    uint32_t r = DecodeRune(s, start, &len);
    // If the decoded rune does not reach the end of the text, the tail is malformed; it is kept as
    // it is, not trimmed.
    if (start + len != s.size() || !IsSpace(r)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string_view TrimLeft(std::string_view s) {
  while (!s.empty()) {
    size_t len;
    uint32_t r = DecodeRune(s, 0, &len);
    if (!IsSpace(r)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view Trim(std::string_view s) { return TrimRight(TrimLeft(s)); }

// Folds ASCII letters only; the bytes of multi-byte characters pass through unchanged. Keys and
// EqualFold depend on this.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) { return Lower(a) == Lower(b); }

// Returns -1 for a character that is no hex digit. ParseUintGo uses it for every base and compares
// the result with the base itself.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Percent-decoding; `plus_is_space` for query components.
base::Result<std::string> Unescape(std::string_view s, bool plus_is_space) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '%') {
      // An escape needs two hex digits after the percent sign, so a text ending in %4 is refused.
      // The message shows at most three bytes from the percent sign.
      if (i + 2 >= s.size() || HexVal(s[i + 1]) < 0 || HexVal(s[i + 2]) < 0) {
        std::string bad(s.substr(i, 3));
        return Fail(fmt::format("invalid URL escape {}", GoQuote(bad)),
                    ErrorKind::kInvalidArgument);
      }
      // %41 gives 4 * 16 + 1 = 65, the letter A. The result is not decoded again: %2541 becomes
      // the text %41.
      out.push_back(static_cast<char>(HexVal(s[i + 1]) * 16 + HexVal(s[i + 2])));
      i += 2;
    } else if (c == '+' && plus_is_space) {
      out.push_back(' ');
    } else {
      out.push_back(c);
    }
  }
  return out;
}

std::string HostName() {
  char buf[256] = {};
  // One byte less than the buffer is offered, so the zero at the end survives even when the name
  // is cut short. A failure gives an empty name.
  if (gethostname(buf, sizeof buf - 1) != 0) return "";
  return buf;
}

}  // namespace

// Builds a double-quoted, escaped form for messages, in which control characters and broken UTF-8
// become visible.
std::string GoQuote(std::string_view s) {
  std::string out = "\"";
  size_t i = 0;
  while (i < s.size()) {
    size_t len;
    uint32_t r = DecodeRune(s, i, &len);
    // DecodeRune reports U+FFFD both for a bad byte and for a real, encoded U+FFFD. Only the bad
    // byte has length 1, and it is shown in hex, such as \xff; the real character is copied.
    bool invalid = r == 0xFFFD && len == 1 && static_cast<uint8_t>(s[i]) >= 0x80;
    if (invalid) {
      out += fmt::format("\\x{:02x}", static_cast<uint8_t>(s[i]));
    } else if (r == '"' || r == '\\') {
      out.push_back('\\');
      out.push_back(static_cast<char>(r));
    } else if (r == '\a') {
      out += "\\a";
    } else if (r == '\b') {
      out += "\\b";
    } else if (r == '\f') {
      out += "\\f";
    } else if (r == '\n') {
      out += "\\n";
    } else if (r == '\r') {
      out += "\\r";
    } else if (r == '\t') {
      out += "\\t";
    } else if (r == '\v') {
      out += "\\v";
    } else if (r < 0x20 || r == 0x7F) {
      out += fmt::format("\\x{:02x}", r);
    } else if (r >= 0x80 && r < 0xA0) {
      out += fmt::format("\\u{:04x}", r);
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
  return out;
}

// With base 0 the prefix chooses the base and underscores may separate digits; with a fixed base
// both are syntax errors. The errors quote the whole original text, prefix included.
base::Result<uint64_t> ParseUintGo(std::string_view s0, int base, int bits) {
  auto syntax = [&] {
    return Fail(fmt::format("strconv.ParseUint: parsing {}: invalid syntax", GoQuote(s0)),
                ErrorKind::kInvalidArgument);
  };
  auto range = [&] {
    return Fail(fmt::format("strconv.ParseUint: parsing {}: value out of range", GoQuote(s0)),
                ErrorKind::kInvalidArgument);
  };
  std::string_view s = s0;
  if (s.empty()) return syntax();
  bool base0 = base == 0;
  if (base0) {
    base = 10;
    if (s[0] == '0') {
      // A prefix counts only when something follows it. A bare 0x falls to the octal branch below,
      // where x is no digit, and ends as a syntax error.
      if (s.size() >= 3 && (s[1] == 'x' || s[1] == 'X')) {
        base = 16;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'o' || s[1] == 'O')) {
        base = 8;
        s.remove_prefix(2);
      } else if (s.size() >= 3 && (s[1] == 'b' || s[1] == 'B')) {
        base = 2;
        s.remove_prefix(2);
      } else {
        // A plain leading zero means octal, so 010 is 8.
        base = 8;
        s.remove_prefix(1);
      }
    }
  }
  uint64_t max = bits >= 64 ? UINT64_MAX : (uint64_t(1) << bits) - 1;
  uint64_t n = 0;
  bool overflow = false;
  // For the text 0 the octal branch has already removed the only character and the loop never
  // runs, so the digit must be counted here.
  bool any_digit = base0 && base == 8 && s0.size() >= 1 && s0[0] == '0';  // "0" alone is a number
  bool last_underscore = false;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_' && base0) {
      last_underscore = true;
      continue;
    }
    int d = HexVal(c);
    if (d < 0 || d >= base) return syntax();
    last_underscore = false;
    any_digit = true;
    if (!overflow) {
      // Tests before multiplying, so n never wraps. With 16 bits and 65536, n is 6553 at the last
      // digit and (65535 - 6) / 10 is 6552, hence overflow; for 65535 the limit is 6553 and it
      // fits.
      if (n > (max - static_cast<uint64_t>(d)) / static_cast<uint64_t>(base)) {
        // Scanning goes on after an overflow so that a later bad character still gives a syntax
        // error: 65536x is bad syntax, not out of range.
        overflow = true;
      } else {
        n = n * static_cast<uint64_t>(base) + static_cast<uint64_t>(d);
      }
    }
  }
  if (!any_digit || last_underscore) return syntax();
  if (base0) {
    // Underscores must separate digits (or follow a base prefix).
    bool prefixed = s0.size() >= 2 && s0[0] == '0' &&
                    std::string_view("xXoObB").find(s0[1]) != std::string_view::npos;
    // A base prefix counts as a digit before the first underscore, so 0x_1F passes, while _1 and
    // 1__0 are refused. A trailing underscore was caught above.
    char prev = prefixed ? '0' : '^';
    for (size_t i = prefixed ? 2 : 0; i < s0.size(); ++i) {
      char c = s0[i];
      if (c == '_' && (prev == '_' || prev == '^')) return syntax();
      prev = c;
    }
  }
  if (overflow) return range();
  return n;
}

// Only these exact spellings count; yes or tRUE is an error.
base::Result<bool> ParseBoolGo(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False")
    return false;
  return Fail(fmt::format("strconv.ParseBool: parsing {}: invalid syntax", GoQuote(s)),
              ErrorKind::kInvalidArgument);
}

// There is no quoting here, so a semicolon always ends a value. The text " Server = db1 ;;Encrypt"
// gives server = db1 and an empty encrypt. This splitter reports no errors.
base::Result<KeyMap> SplitAdo(std::string_view text) {
  KeyMap res;
  size_t start = 0;
  // The start may equal the size, which yields one last empty piece; the step past the end then
  // stops the loop.
  while (start <= text.size()) {
    size_t end = text.find(';', start);
    if (end == std::string_view::npos) end = text.size();
    std::string_view piece = text.substr(start, end - start);
    start = end + 1;
    if (piece.empty()) continue;
    // The first equals sign separates, so password=a=b has the value a=b.
    size_t eq = piece.find('=');
    std::string key = Lower(Trim(piece.substr(0, eq)));
    if (key.empty()) continue;
    std::string value = eq == std::string_view::npos ? "" : std::string(Trim(piece.substr(eq + 1)));
    // A repeated key overwrites the earlier value.
    res[key] = value;
  }
  return res;
}

base::Result<KeyMap> SplitUrl(std::string_view text) {
  auto parse_error = [&](const base::Error& e) {
    return Fail(fmt::format("parse {}: {}", GoQuote(text), e.message()),
                ErrorKind::kInvalidArgument);
  };
  size_t colon = text.find("://");
  if (colon == std::string_view::npos)
    return Fail("scheme  is not recognized", ErrorKind::kInvalidArgument);
  std::string scheme = Lower(text.substr(0, colon));
  if (scheme != "sqlserver")
    return Fail(fmt::format("scheme {} is not recognized", scheme), ErrorKind::kInvalidArgument);
  std::string_view rest = text.substr(colon + 3);
  // The cuts go from the back: fragment, then query, then path. A question mark after the hash, or
  // a slash inside the query, is therefore not taken for a separator.
  size_t hash = rest.find('#');
  if (hash != std::string_view::npos) rest = rest.substr(0, hash);
  std::string_view query;
  size_t q = rest.find('?');
  if (q != std::string_view::npos) {
    query = rest.substr(q + 1);
    rest = rest.substr(0, q);
  }
  size_t slash = rest.find('/');
  std::string_view authority = rest.substr(0, slash);
  std::string_view path = slash == std::string_view::npos ? std::string_view() : rest.substr(slash);

  KeyMap res;
  // The last at sign ends the user part, and the first colon in it ends the user name, so a
  // password may hold both characters. Decoding comes after the split: sa:p%40ss@db gives the
  // password p@ss.
  size_t at = authority.rfind('@');
  if (at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    size_t c = userinfo.find(':');
    auto user = Unescape(userinfo.substr(0, c), false);
    if (!user) return parse_error(user.error());
    res["user id"] = *user;
    if (c != std::string_view::npos) {
      auto pass = Unescape(userinfo.substr(c + 1), false);
      if (!pass) return parse_error(pass.error());
      res["password"] = *pass;
    }
  }
  auto host_dec = Unescape(authority, false);
  if (!host_dec) return parse_error(host_dec.error());
  std::string hostport = *host_dec;
  std::string host = hostport;
  std::string port;
  // A bracketed IPv6 address loses its brackets: [::1]:1433 gives host ::1 and port 1433.
  if (!hostport.empty() && hostport[0] == '[') {
    size_t close = hostport.find(']');
    if (close != std::string::npos) {
      host = hostport.substr(1, close - 1);
      if (close + 1 < hostport.size() && hostport[close + 1] == ':')
        port = hostport.substr(close + 2);
    }
  } else {
    size_t c = hostport.find(':');
    // Exactly one colon separates a port. Two or more are taken as a bare IPv6 address, which
    // stays whole.
    if (c != std::string::npos && hostport.find(':', c + 1) == std::string::npos) {
      host = hostport.substr(0, c);
      port = hostport.substr(c + 1);
    }
  }
  auto path_dec = Unescape(path, false);
  if (!path_dec) return parse_error(path_dec.error());
  std::string instance = *path_dec;
  if (!instance.empty() && instance[0] == '/') instance.erase(0, 1);
  // Joined as host\instance, the form the other syntaxes use, so that InterpretKeys can split it
  // in one place.
  res["server"] = instance.empty() ? host : host + "\\" + instance;
  if (!port.empty()) res["port"] = port;

  std::map<std::string, int> seen;
  size_t start = 0;
  while (!query.empty() && start <= query.size()) {
    size_t end = query.find('&', start);
    if (end == std::string_view::npos) end = query.size();
    std::string_view pair = query.substr(start, end - start);
    start = end + 1;
    if (pair.empty()) continue;
    size_t eq = pair.find('=');
    auto k = Unescape(pair.substr(0, eq), true);
    if (!k) return parse_error(k.error());
    std::string v;
    if (eq != std::string_view::npos) {
      auto vd = Unescape(pair.substr(eq + 1), true);
      if (!vd) return parse_error(vd.error());
      v = *vd;
    }
    // Counts the decoded key before it is lower-cased.
    if (++seen[*k] > 1)
      return Fail(fmt::format("key {} provided more than once", *k), ErrorKind::kInvalidArgument);
    // Query keys are stored last, so one named like a value from the address part, such as port,
    // replaces it.
    res[Lower(*k)] = v;
  }
  return res;
}

// A state machine over runes. A value in braces may hold semicolons and outer spaces, and a
// doubled closing brace stands for one: {a}}b} is a}b. Values without braces are trimmed and end
// at the semicolon.
base::Result<KeyMap> SplitOdbc(std::string_view text) {
  enum State { kBeforeKey, kInKey, kBeforeValue, kInValue, kInBraced, kAfterBrace, kAfterBraced };
  KeyMap res;
  State st = kBeforeKey;
  std::string key, value;
  // The key is trimmed here and not while reading, because spaces inside it, as in app name,
  // belong to it.
  auto store = [&](std::string v) { res[Lower(TrimRight(key))] = std::move(v); };
  size_t i = 0;
  while (i < text.size()) {
    size_t len;
    uint32_t r = DecodeRune(text, i, &len);
    std::string_view ch = text.substr(i, len);
    auto unexpected = [&] {
      return Fail(
          fmt::format("unexpected character {} at index {}. Expected semi-colon or whitespace", ch,
                      i),
          ErrorKind::kInvalidArgument);
    };
    switch (st) {
      case kBeforeKey:
        if (r == '=') {
          return Fail(fmt::format("unexpected character = at index {}. Expected start of key or "
                                  "semi-colon or whitespace",
                                  i),
                      ErrorKind::kInvalidArgument);
        }
        if (!IsSpace(r) && r != ';') {
          key.assign(ch);
          st = kInKey;
        }
        break;
      case kInKey:
        if (r == ';') {
          store("");
          st = kBeforeKey;
        } else if (r == '=') {
          // Must be emptied here: the braced state only appends, and text that ends right after
          // the equals sign stores the value as it stands.
          value.clear();
          st = kBeforeValue;
        } else {
          key.append(ch);
        }
        break;
      case kBeforeValue:
        // A brace opens a quoted value only as its first non-space character; later in a plain
        // value it is an ordinary character.
        if (r == '{') {
          st = kInBraced;
        } else if (r == ';') {
          store("");
          st = kBeforeKey;
        } else if (!IsSpace(r)) {
          value.assign(ch);
          st = kInValue;
        }
        break;
      case kInValue:
        if (r == ';') {
          store(std::string(TrimRight(value)));
          st = kBeforeKey;
        } else {
          value.append(ch);
        }
        break;
      case kInBraced:
        if (r == '}') {
          st = kAfterBrace;
        } else {
          value.append(ch);
        }
        break;
      case kAfterBrace:
        // The first closing brace is ambiguous until the next character: another one is a literal
        // brace, and a semicolon or space ends the value.
        if (r == '}') {
          value.push_back('}');
          st = kInBraced;
        } else if (r == ';') {
          store(value);
          st = kBeforeKey;
        } else if (IsSpace(r)) {
          // Stored at once, without trimming. After this only white space may come before the
          // semicolon.
          store(value);
          st = kAfterBraced;
        } else {
          return unexpected();
        }
        break;
      case kAfterBraced:
        if (r == ';') {
          st = kBeforeKey;
        } else if (!IsSpace(r)) {
          return unexpected();
        }
        break;
    }
    i += len;
  }
  // The end of the text acts like a semicolon for whatever is still open, except that an unclosed
  // brace is an error. In the last two states nothing is pending.
  switch (st) {
    case kInKey:
      store("");
      break;
    case kBeforeValue:
    case kAfterBrace:
      store(value);
      break;
    case kInValue:
      store(std::string(TrimRight(value)));
      break;
    case kInBraced:
      return Fail(fmt::format("unexpected end of braced value at index {}", text.size()),
                  ErrorKind::kInvalidArgument);
    case kBeforeKey:
    case kAfterBraced:
      break;
  }
  return res;
}

base::Result<KeyMap> SplitConnectionString(std::string_view text) {
  // The odbc prefix is cut off, but the URL goes in whole because SplitUrl reads the scheme
  // itself. The prefixes are matched with exact case, and any other text is read as the ADO form.
  if (text.starts_with("odbc:")) return SplitOdbc(text.substr(5));
  if (text.starts_with("sqlserver://")) return SplitUrl(text);
  return SplitAdo(text);
}

// The order of the steps matters: host and port are needed for the certificate name and the SPN,
// the database for the intent check, and encrypt must precede trustservercertificate. An absent
// key without a fallback here leaves the struct's default.
base::Result<ConnectParams> InterpretKeys(const KeyMap& keys) {
  ConnectParams p;
  auto get = [&](const char* k) -> const std::string* {
    auto it = keys.find(k);
    return it == keys.end() ? nullptr : &it->second;
  };
  auto bad = [](std::string text) { return Fail(std::move(text), ErrorKind::kInvalidArgument); };
  auto seconds = [](uint64_t n) {
    // Larger values are capped at 9223372036 seconds, so that the product in nanoseconds fits a
    // signed 64-bit integer.
    constexpr uint64_t kMax = uint64_t(INT64_MAX) / 1000000000ull;
    return base::Duration(static_cast<int64_t>(n > kMax ? kMax : n) * 1000000000LL);
  };

  if (auto* v = get("log")) {
    auto n = ParseUintGo(*v, 10, 64);
    if (!n) return bad(fmt::format("invalid log parameter '{}': {}", *v, n.error().message()));
    p.log_flags = *n;
  }
  if (auto* v = get("server")) {
    std::string_view s = *v;
    // Splits at the first backslash: db1\SQLEXPRESS gives host db1 and that instance. An empty
    // host, a dot or (local) means this machine.
    size_t bs = s.find('\\');
    std::string host(s.substr(0, bs));
    if (bs != std::string_view::npos) p.instance = std::string(s.substr(bs + 1));
    if (host == "." || EqualFold(host, "(local)") || host.empty()) host = "localhost";
    p.host = host;
  }
  if (auto* v = get("database")) p.database = *v;
  if (auto* v = get("user id")) p.user = *v;
  if (auto* v = get("password")) p.password = *v;
  if (auto* v = get("port")) {
    auto n = ParseUintGo(*v, 10, 16);
    if (!n) return bad(fmt::format("invalid tcp port '{}': {}", *v, n.error().message()));
    p.port = *n;
  }
  if (auto* v = get("packet size")) {
    auto n = ParseUintGo(*v, 0, 16);
    if (!n) return bad(fmt::format("invalid packet size '{}': {}", *v, n.error().message()));
    uint64_t size = *n;
    // Sizes are moved into 512 to 32767: 100 becomes 512 and 40000 becomes 32767. A value above
    // 65535 already failed the 16-bit parse.
    if (size < 512) size = 512;
    if (size >= 32768) size = 32767;
    p.packet_size = static_cast<uint16_t>(size);
  }
  if (auto* v = get("max value size")) {
    auto n = ParseUintGo(*v, 0, 64);
    if (!n || *n == 0) {
      // Zero parses well but is refused too; n tells the two cases apart for the message.
      return bad(fmt::format("invalid max value size '{}': {}", *v,
                             n ? std::string("must be at least 1 byte") : n.error().message()));
    }
    p.max_value_size = *n;
  }
  if (auto* v = get("connection timeout")) {
    auto n = ParseUintGo(*v, 10, 64);
    if (!n) return bad(fmt::format("invalid connection timeout '{}': {}", *v, n.error().message()));
    p.conn_timeout = seconds(*n);
  }
  if (auto* v = get("dial timeout")) {
    auto n = ParseUintGo(*v, 10, 64);
    if (!n) return bad(fmt::format("invalid dial timeout '{}': {}", *v, n.error().message()));
    p.dial_timeout = seconds(*n);
  }
  if (auto* v = get("keepalive")) {
    auto n = ParseUintGo(*v, 10, 64);
    if (!n) return bad(fmt::format("invalid keepAlive value '{}': {}", *v, n.error().message()));
    p.keep_alive = seconds(*n);
  }
  if (auto* v = get("encrypt")) {
    if (EqualFold(*v, "disable")) {
      p.disable_encryption = true;
    } else {
      auto b = ParseBoolGo(*v);
      if (!b) return bad(fmt::format("invalid encrypt '{}': {}", *v, b.error().message()));
      p.encrypt = *b;
    }
    // Any accepted encrypt value, disable included, turns trust off. An explicit
    // trustservercertificate is read next and overrides this.
    p.trust_server_certificate = false;
  }
  if (auto* v = get("trustservercertificate")) {
    auto b = ParseBoolGo(*v);
    if (!b)
      return bad(fmt::format("invalid trust server certificate '{}': {}", *v, b.error().message()));
    p.trust_server_certificate = *b;
  }
  if (auto* v = get("certificate")) p.certificate = *v;
  if (auto* v = get("hostnameincertificate")) {
    p.host_in_certificate = *v;
    p.host_in_certificate_provided = true;
  } else {
    // Takes the host after the localhost substitution. The provided flag stays unset, which lets
    // the Connector replace this name when a login is routed elsewhere.
    p.host_in_certificate = p.host;
  }
  if (auto* v = get("serverspn")) {
    p.server_spn = *v;
  } else {
    // Port 0 is written as 1433, so host db1 without a port gives MSSQLSvc/db1:1433.
    p.server_spn = fmt::format("MSSQLSvc/{}:{}", p.host, p.port == 0 ? 1433 : p.port);
  }
  if (auto* v = get("workstation id")) {
    p.workstation = *v;
  } else {
    p.workstation = HostName();
  }
  if (auto* v = get("app name")) p.appname = *v;
  if (auto* v = get("applicationintent")) {
    // The comparison is case-sensitive, and other values leave the flags as they are.
    if (*v == "ReadOnly") {
      if (p.database.empty())
        return bad("database must be specified when ApplicationIntent is ReadOnly");
      p.type_flags |= 0x20;
    }
  }
  if (auto* v = get("failoverpartner")) p.fail_over_partner = *v;
  if (auto* v = get("failoverport")) {
    // Unlike the main port, this one accepts base prefixes. Zero makes the Connector keep the main
    // port for the partner.
    auto n = ParseUintGo(*v, 0, 16);
    if (!n) return bad(fmt::format("invalid tcp port '{}': {}", *v, n.error().message()));
    p.fail_over_port = *n;
  }
  return p;
}

base::Result<ConnectParams> ParseConnectParams(std::string_view text) {
  auto keys = SplitConnectionString(text);
  if (!keys) return std::unexpected(keys.error());
  return InterpretKeys(*keys);
}

}  // namespace zi::tds
