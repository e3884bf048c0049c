// The text of a JSON parser's exception as a message may show it: without
// the library's "[json.exception.parse_error.101] " prefix and without any
// input it quotes ("last read: '...'", "number overflow parsing '...'").
// The input can be a credentials or configuration file, and the quoted
// bytes the start of a password or token; position and reason are enough to
// find the fault.
#pragma once

#include <array>
#include <string>
#include <string_view>

namespace zi::base {

inline std::string JsonErrorText(std::string_view what) {
  if (what.starts_with('[')) {
    if (size_t end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
  }
  std::string out;
  if (size_t cut = what.find("; last read:"); cut != std::string_view::npos) {
    out = std::string(what.substr(0, cut));
    // What the parser wanted is one of its fixed token names; keep it only
    // when the tail is exactly such a name, so no input text comes along.
    static constexpr std::array<std::string_view, 16> kTokens = {"'['",
                                                                 "'{'",
                                                                 "']'",
                                                                 "'}'",
                                                                 "':'",
                                                                 "','",
                                                                 "string literal",
                                                                 "number literal",
                                                                 "'null'",
                                                                 "'true'",
                                                                 "'false'",
                                                                 "end of input",
                                                                 "unknown token",
                                                                 "<uninitialized>",
                                                                 "<parse error>",
                                                                 "'[', '{', or a literal"};
    if (size_t exp = what.rfind("; expected "); exp != std::string_view::npos && exp > cut) {
      std::string_view name = what.substr(exp + 11);
      for (std::string_view t : kTokens) {
        if (name == t) {
          out += "; expected ";
          out += t;
          break;
        }
      }
    }
    return out;
  }
  if (size_t cut = what.find(" parsing '"); cut != std::string_view::npos) {
    return std::string(what.substr(0, cut));
  }
  return std::string(what);
}

}  // namespace zi::base
