// ASCII-only text helpers. Protocol tokens, host names, header names and
// AWS settings are compared and trimmed byte-wise, whatever the locale: a
// locale-aware tolower or isspace could change what a name means.
#pragma once

#include <string>
#include <string_view>

namespace zi::base {

// `s` with A-Z turned into a-z; every other byte unchanged.
inline std::string AsciiLower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Space, tab, line feed, vertical tab, form feed and carriage return.
inline constexpr bool IsAsciiSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

// `s` without leading and trailing ASCII white space.
inline std::string_view TrimSpace(std::string_view s) {
  while (!s.empty() && IsAsciiSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsAsciiSpace(s.back())) s.remove_suffix(1);
  return s;
}

}  // namespace zi::base
