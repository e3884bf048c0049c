// Decodes the base64 (RFC 4648, standard alphabet) that the service API's
// records carry for binary fields, so tests can look inside what the agent
// sent. A character outside the alphabet throws: a test must never compare
// against bytes made up from a malformed body.
#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <string_view>

namespace zi::testing {

inline std::string Base64Decode(std::string_view in) {
  static constexpr std::string_view kAlphabet =
      "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : in) {
    if (c == '=') break;
    const size_t d = kAlphabet.find(c);
    if (d == std::string_view::npos) {
      throw std::invalid_argument("not base64: " + std::string(in.substr(0, 64)));
    }
    acc = (acc << 6) | static_cast<uint32_t>(d);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      out.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  return out;
}

}  // namespace zi::testing
