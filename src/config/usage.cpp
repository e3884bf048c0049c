// Usage output of the registry: the human-readable text and the JSON form.
#include <cstdint>
#include <string>

#include "base/format.h"
#include "config/config.h"

namespace zi::config {
namespace {

constexpr size_t kUsageColumn = 30;

// A JSON string as Go's encoder writes it with HTML escaping off: only
// quote, backslash, control characters, U+2028/U+2029 and invalid UTF-8
// (as U+FFFD) are escaped.
void AppendJSONString(std::string_view s, std::string& out) {
  static constexpr char kHex[] = "0123456789abcdef";
  out.push_back('"');
  size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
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
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything malformed is one invalid byte.
    size_t len = 0;
    uint32_t cp = 0;
    if ((c & 0xe0) == 0xc0) {
      len = 2;
      cp = c & 0x1f;
    } else if ((c & 0xf0) == 0xe0) {
      len = 3;
      cp = c & 0x0f;
    } else if ((c & 0xf8) == 0xf0) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (size_t k = 1; ok && k < len; ++k) {
      const auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (cc & 0x3f);
      }
    }
    if (ok) {
      const uint32_t min = len == 2 ? 0x80 : len == 3 ? 0x800 : 0x10000;
      ok = cp >= min && cp <= 0x10ffff && !(cp >= 0xd800 && cp <= 0xdfff);
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

// Re-indents compact JSON (as produced below) with two spaces per level.
std::string Indent(std::string_view compact) {
  std::string out;
  int depth = 0;
  bool in_string = false;
  auto newline = [&](int d) {
    out.push_back('\n');
    out.append(static_cast<size_t>(d) * 2, ' ');
  };
  for (size_t i = 0; i < compact.size(); ++i) {
    const char c = compact[i];
    if (in_string) {
      out.push_back(c);
      if (c == '\\') {
        out.push_back(compact[++i]);
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        out.push_back(c);
        break;
      case '{':
      case '[': {
        const char close = c == '{' ? '}' : ']';
        if (i + 1 < compact.size() && compact[i + 1] == close) {  // empty stays "{}" / "[]"
          out.push_back(c);
          out.push_back(close);
          ++i;
          break;
        }
        out.push_back(c);
        newline(++depth);
        break;
      }
      case '}':
      case ']':
        newline(--depth);
        out.push_back(c);
        break;
      case ',':
        out.push_back(c);
        newline(depth);
        break;
      case ':':
        out += ": ";
        break;
      default:
        out.push_back(c);
    }
  }
  return out;
}

}  // namespace

std::string Config::UsageText(bool show_hidden) const {
  std::string out = Name + " is " + Synopsis + "\n\n";
  if (set_) {
    set_->VisitAll([&](const Option& opt) {
      if (!show_hidden && IsHidden(opt.name)) return;
      std::string line = "  -" + opt.name + "=" + base::Quote(opt.default_text);
      if (line.size() <= kUsageColumn) {
        line.resize(kUsageColumn, ' ');
      } else {
        line += "\n" + std::string(kUsageColumn, ' ');
      }
      out += line + " " + opt.usage + "\n";
    });
  }
  out += "\n  Flag" + std::string(25, ' ') + "Current value\n" + std::string(44, '-') + "\n";
  if (set_) {
    set_->VisitAll([&](const Option& opt) {
      if (!show_hidden && IsHidden(opt.name)) return;
      std::string name = opt.name;
      if (name.size() < 27) name.resize(27, ' ');
      const std::string value = sensitive.contains(opt.name) ? "<sensitive>" : opt.value->String();
      out += "  -" + name + " " + base::Quote(value) + "\n";
    });
  }
  return out;
}

std::string Config::UsageJSONText(bool show_hidden, bool indent) const {
  std::string out = "{\"name\":";
  AppendJSONString(Name, out);
  out += ",\"version\":";
  AppendJSONString(Version.String(), out);
  if (!Synopsis.empty()) {
    out += ",\"synopsis\":";
    AppendJSONString(Synopsis, out);
  }
  out += ",\"buildVersion\":";
  AppendJSONString(BuildVersion, out);
  out += ",\"options\":";
  bool any = false;
  if (set_) {
    set_->VisitAll([&](const Option& opt) {
      const bool is_hidden = IsHidden(opt.name);
      if (!show_hidden && is_hidden) return;
      out += any ? ",{\"name\":" : "[{\"name\":";
      any = true;
      AppendJSONString(opt.name, out);
      out += ",\"description\":";
      AppendJSONString(opt.usage, out);
      out += ",\"default\":";
      AppendJSONString(opt.default_text, out);
      if (show_hidden) out += is_hidden ? ",\"scope\":\"hidden\"" : ",\"scope\":\"public\"";
      out += "}";
    });
  }
  out += any ? "]" : "null";
  out += "}";
  if (indent) out = Indent(out);
  out += "\n";
  return out;
}

}  // namespace zi::config
