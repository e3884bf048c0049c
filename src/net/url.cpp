/*
 * Turns URL text into its parts and back, and prepares text for use in URLs and messages.
 * URL::Parse cuts from the outside in (fragment, scheme, query, then authority and path), so each
 * later search sees only what is left. It decodes the user information but keeps host, path and
 * query as written; Hostname and Port split the stored host on demand, and String encodes the user
 * information again. Parse passes its input through RedactedURL before quoting it as the text that
 * failed. Nothing here keeps state between calls.
 */
#include "net/url.h"

#include <cctype>

#include "net/addr.h"

namespace zi::net {

namespace {

// Returns -1 for a character that is not a hex digit; Unescape tests for that before it shifts the
// value.
int HexVal(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes "%XX" only and leaves "+" alone, so it reverses UserinfoEscape but not the "+" that
// QueryEscape writes for a space.
base::Result<std::string> Unescape(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); i++) {
    if (s[i] != '%') {
      out += s[i];
      continue;
    }
    // Both digits, at i + 1 and i + 2, must exist. In "a%4" the sign is at 1 and the size is 3, so
    // 3 >= 3 fails and the message quotes "%4".
    if (i + 2 >= s.size()) {
      std::string bad(s.substr(i, std::min<size_t>(3, s.size() - i)));
      return base::Fail("invalid URL escape \"" + bad + "\"", base::ErrorKind::kInvalidArgument);
    }
    int hi = HexVal(s[i + 1]), lo = HexVal(s[i + 2]);
    if (hi < 0 || lo < 0) {
      return base::Fail("invalid URL escape \"" + std::string(s.substr(i, 3)) + "\"",
                        base::ErrorKind::kInvalidArgument);
    }
    out += static_cast<char>(hi << 4 | lo);
    i += 2;
  }
  return out;
}

bool Unreserved(unsigned char c) {
  return std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~';
}

// Works byte by byte on unsigned values, so the shift gives an index from 0 to 15: byte 0xE9
// becomes "%E9". With `query` false the listed punctuation stays readable, but ':', '@' and '/'
// are still encoded, because Parse would split the user information at them.
std::string Escape(std::string_view s, bool query) {
  static const char* kHex = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (Unreserved(c)) {
      out += static_cast<char>(c);
    } else if (query && c == ' ') {
      out += '+';
    } else if (!query && (c == '!' || c == '$' || c == '&' || c == '\'' || c == '(' || c == ')' ||
                          c == '*' || c == '+' || c == ',' || c == ';' || c == '=')) {
      out += static_cast<char>(c);
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 15];
    }
  }
  return out;
}

}  // namespace

std::string RedactedURL(std::string_view text) {
  size_t start = text.find("://");
  start = start == std::string_view::npos ? 0 : start + 3;
  size_t at = text.rfind('@');
  if (at == std::string_view::npos || at < start) return std::string(text);
  size_t colon = text.find(':', start);
  if (colon == std::string_view::npos || colon > at) return std::string(text);
  return std::string(text.substr(0, colon + 1)) + "****" + std::string(text.substr(at));
}

std::string QueryEscape(std::string_view s) { return Escape(s, true); }
std::string UserinfoEscape(std::string_view s) { return Escape(s, false); }

base::Result<URL> URL::Parse(std::string_view text) {
  auto fail = [&](const std::string& why) {
    return base::Fail("parse \"" + RedactedURL(text) + "\": " + why,
                      base::ErrorKind::kInvalidArgument);
  };
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return fail("net/url: invalid control character in URL");
  }
  URL u;
  std::string_view rest = text;
  // The fragment is dropped rather than stored, so String cannot give it back.
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) rest = rest.substr(0, hash);
  // Scheme: a letter followed by letters, digits, "+", "-" or ".", then ":".
  for (size_t i = 0; i < rest.size(); i++) {
    unsigned char c = rest[i];
    if (std::isalpha(c)) continue;
    if (std::isdigit(c) || c == '+' || c == '-' || c == '.') {
      if (i == 0) break;
      continue;
    }
    if (c == ':') {
      if (i == 0) return fail("missing protocol scheme");
      u.scheme = std::string(rest.substr(0, i));
      for (char& ch : u.scheme)
        ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.raw_query = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (!rest.starts_with("//")) {
    if (!u.scheme.empty() && !rest.starts_with('/')) {
      u.opaque = std::string(rest);
      return u;
    }
    if (u.scheme.empty()) {
      // A colon after the first slash, as in "a/b:c", is ordinary path text and passes.
      size_t colon = rest.find(':');
      size_t slash = rest.find('/');
      if (colon != std::string_view::npos && (slash == std::string_view::npos || colon < slash)) {
        return fail("first path segment in URL cannot contain colon");
      }
    }
    u.path = std::string(rest);
    return u;
  }
  rest.remove_prefix(2);
  size_t end = rest.find('/');
  std::string_view authority = rest.substr(0, end);
  u.path = end == std::string_view::npos ? "" : std::string(rest.substr(end));
  // The last '@' ends the user information and the first ':' inside it ends the user name:
  // "u:p:q@r@h" gives user "u", password "p:q@r" and host "h".
  if (size_t at = authority.rfind('@'); at != std::string_view::npos) {
    std::string_view userinfo = authority.substr(0, at);
    authority = authority.substr(at + 1);
    u.has_user = true;
    std::string_view user = userinfo, pass;
    if (size_t colon = userinfo.find(':'); colon != std::string_view::npos) {
      user = userinfo.substr(0, colon);
      pass = userinfo.substr(colon + 1);
      // Set for an empty password too, so that String can tell "u:@h" from "u@h".
      u.has_password = true;
    }
    // The escape's own text would show part of the secret.
    auto du = Unescape(user);
    auto dp = Unescape(pass);
    if (!du || !dp) return fail("net/url: invalid userinfo");
    u.user = *du;
    u.password = *dp;
  }
  // Host: "[v6]" or a name/IPv4, then an optional ":digits".
  std::string_view port_part;
  if (authority.starts_with('[')) {
    size_t close = authority.find(']');
    if (close == std::string_view::npos) return fail("missing ']' in host");
    port_part = authority.substr(close + 1);
    if (!port_part.empty() && !port_part.starts_with(':')) {
      return fail("invalid port \"" + std::string(port_part) + "\" after host");
    }
  } else if (size_t colon = authority.rfind(':'); colon != std::string_view::npos) {
    port_part = authority.substr(colon);
  }
  // Starts at 1 because port_part still holds its colon. A lone ":" passes, so "h:" is accepted
  // and Port returns "" for it.
  for (size_t i = 1; i < port_part.size(); i++) {
    if (!std::isdigit(static_cast<unsigned char>(port_part[i]))) {
      return fail("invalid port \"" + std::string(port_part) + "\" after host");
    }
  }
  u.host = std::string(authority);
  return u;
}

// For "[::1]:80" the bracket closes at index 4, so the close - 1 = 3 characters from index 1 give
// "::1".
std::string URL::Hostname() const {
  std::string_view h = host;
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    return std::string(
        h.substr(1, close == std::string_view::npos ? std::string_view::npos : close - 1));
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos) h = h.substr(0, colon);
  return std::string(h);
}

std::string URL::Port() const {
  std::string_view h = host;
  // Looking only behind the ']' keeps the colons of an IPv6 address from being taken for the port
  // separator.
  if (h.starts_with('[')) {
    size_t close = h.find(']');
    if (close == std::string_view::npos) return "";
    h = h.substr(close + 1);
    return h.starts_with(':') ? std::string(h.substr(1)) : "";
  }
  if (size_t colon = h.rfind(':'); colon != std::string_view::npos)
    return std::string(h.substr(colon + 1));
  return "";
}

std::string URL::RequestURI() const {
  std::string out = path.empty() ? "/" : path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

std::string URL::String() const {
  std::string out = scheme.empty() ? "" : scheme + ":";
  if (!opaque.empty()) return out + opaque + (raw_query.empty() ? "" : "?" + raw_query);
  if (!host.empty() || has_user) {
    out += "//";
    if (has_user) {
      out += UserinfoEscape(user);
      if (has_password) out += ":" + UserinfoEscape(password);
      out += "@";
    }
    out += host;
  }
  out += path;
  if (!raw_query.empty()) out += "?" + raw_query;
  return out;
}

}  // namespace zi::net
