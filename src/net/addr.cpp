/*
 * Parses, compares and prints IP addresses, networks and "host:port" texts. An IP carries its
 * length, 4 or 16 bytes, with 0 for none, and To4 and To16 convert between plain IPv4 and its
 * IPv6-mapped form so that both are treated as one address. The text functions build on IP::Parse
 * and ParsePort: GetIPandPort accepts only literal addresses, and GetOrResolveBindStr falls back
 * to a name lookup when that fails. Failures come back as an empty optional, string or list,
 * except in SplitHostPortStrict, which returns an error with the reason.
 */
#include "net/addr.h"

#include <arpa/inet.h>
#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace zi::net {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

// Always returns at least one part, and keeps empty ones: "a:" split at ":" gives "a" and "".
// Callers rely on the count to tell address forms apart.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

}  // namespace

std::optional<IP> IP::Parse(std::string_view text) {
  if (text.empty() || text.size() > 64) return std::nullopt;
  // inet_pton needs a terminated string, which a view does not guarantee.
  std::string s(text);
  IP ip;
  if (text.find(':') == std::string_view::npos) {
    in_addr a{};
    if (inet_pton(AF_INET, s.c_str(), &a) != 1) return std::nullopt;
    std::memcpy(ip.bytes.data(), &a, 4);
    ip.len = 4;
    return ip;
  }
  in6_addr a{};
  if (inet_pton(AF_INET6, s.c_str(), &a) != 1) return std::nullopt;
  std::memcpy(ip.bytes.data(), &a, 16);
  ip.len = 16;
  return ip;
}

IP IP::V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d) {
  IP ip;
  ip.bytes[0] = a;
  ip.bytes[1] = b;
  ip.bytes[2] = c;
  ip.bytes[3] = d;
  ip.len = 4;
  return ip;
}

std::optional<IP> IP::To4() const {
  if (len == 4) return *this;
  if (len == 16 && std::equal(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), bytes.begin())) {
    return V4(bytes[12], bytes[13], bytes[14], bytes[15]);
  }
  return std::nullopt;
}

// Any length other than 16 is taken as IPv4, which is why Equal deals with empty addresses before
// calling this.
IP IP::To16() const {
  if (len == 16) return *this;
  IP ip;
  std::copy(kV4InV6Prefix.begin(), kV4InV6Prefix.end(), ip.bytes.begin());
  std::copy(bytes.begin(), bytes.begin() + 4, ip.bytes.begin() + 12);
  ip.len = 16;
  return ip;
}

bool IP::IsLoopback() const {
  if (auto v4 = To4()) return v4->bytes[0] == 127;
  if (len != 16) return false;
  for (int i = 0; i < 15; i++) {
    if (bytes[i] != 0) return false;
  }
  return bytes[15] == 1;
}

bool IP::Equal(const IP& other) const {
  if (len == 0 || other.len == 0) return len == other.len;
  return To16().bytes == other.To16().bytes;
}

std::string IP::String() const {
  if (len == 0) return "<nil>";
  // Mapped addresses are printed in dotted form too, so the same IPv4 address has one text
  // whichever way it was stored.
  if (auto v4 = To4()) {
    return std::to_string(v4->bytes[0]) + "." + std::to_string(v4->bytes[1]) + "." +
           std::to_string(v4->bytes[2]) + "." + std::to_string(v4->bytes[3]);
  }
  uint16_t groups[8];
  for (int i = 0; i < 8; i++)
    groups[i] = static_cast<uint16_t>(bytes[2 * i] << 8 | bytes[2 * i + 1]);
  // The longest run of zero groups (the first one on a tie), at least two long.
  int best = -1, best_len = 0;
  for (int i = 0; i < 8;) {
    if (groups[i] != 0) {
      i++;
      continue;
    }
    int j = i;
    while (j < 8 && groups[j] == 0) j++;
    // The strict comparison keeps the first of equal runs: 2001:db8:0:0:1:0:0:1 has two runs of
    // two and prints as 2001:db8::1:0:0:1. A single zero group is never shortened.
    if (j - i > best_len && j - i >= 2) {
      best = i;
      best_len = j - i;
    }
    i = j;
  }
  std::string out;
  char buf[8];
  for (int i = 0; i < 8; i++) {
    if (i == best) {
      out += "::";
      // Together with the loop's own increment this steps past the whole run.
      i += best_len - 1;
      continue;
    }
    // No separator follows "::", which already ends in a colon: groups 1, six zeros, 1 give
    // "1::1".
    if (!out.empty() && out.back() != ':') out += ':';
    auto [p, ec] = std::to_chars(buf, buf + sizeof buf, groups[i], 16);
    out.append(buf, p);
  }
  return out;
}

std::optional<IPNet> IPNet::Parse(std::string_view cidr) {
  size_t slash = cidr.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  auto ip = IP::Parse(cidr.substr(0, slash));
  std::string_view bits_text = cidr.substr(slash + 1);
  if (!ip || bits_text.empty() || bits_text.size() > 3) return std::nullopt;
  int bits = 0;
  for (char c : bits_text) {
    if (c < '0' || c > '9') return std::nullopt;
    bits = bits * 10 + (c - '0');
  }
  // At most three digits were let in, so bits cannot overflow; the limit is 32 for IPv4 and 128
  // for IPv6.
  if (bits > ip->len * 8) return std::nullopt;
  IPNet net;
  net.ip = *ip;
  net.bits = bits;
  for (int i = 0; i < ip->len; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    net.ip.bytes[i] &= static_cast<uint8_t>(0xff00 >> keep);
  }
  return net;
}

bool IPNet::Contains(const IP& other) const {
  IP candidate = other;
  if (ip.len == 4) {
    // An IPv4 network also matches mapped IPv6 addresses, but no other IPv6 address.
    auto v4 = other.To4();
    if (!v4) return false;
    candidate = *v4;
  } else if (other.len != 16) {
    candidate = other.To16();
  }
  for (int i = 0; i < ip.len; i++) {
    int keep = std::clamp(bits - 8 * i, 0, 8);
    uint8_t mask = static_cast<uint8_t>(0xff00 >> keep);
    // Only the candidate is masked, because Parse has already cleared the host bits of ip; a
    // network filled in by hand must have them cleared as well.
    if ((candidate.bytes[i] & mask) != ip.bytes[i]) return false;
  }
  return true;
}

base::Result<std::pair<std::string, std::string>> SplitHostPortStrict(std::string_view hostport) {
  auto fail = [&](std::string_view why) {
    return base::Fail("address " + std::string(hostport) + ": " + std::string(why),
                      base::ErrorKind::kInvalidArgument);
  };
  constexpr std::string_view kMissingPort = "missing port in address";
  constexpr std::string_view kTooManyColons = "too many colons in address";
  size_t i = hostport.rfind(':');
  if (i == std::string_view::npos) return fail(kMissingPort);
  std::string_view host;
  // The offsets from which stray brackets are searched; a bracketed host moves them past its own
  // "[" and up to just after its "]".
  size_t j = 0, k = 0;
  if (hostport[0] == '[') {
    size_t end = hostport.find(']');
    if (end == std::string_view::npos) return fail("missing ']' in address");
    if (end + 1 == hostport.size()) return fail(kMissingPort);
    // The last colon must directly follow the "]". "[::1]:80:90" has a colon there but not the
    // last one, hence too many colons; "[::1]x:80" has none there, hence a missing port.
    if (end + 1 != i) {
      if (hostport[end + 1] == ':') return fail(kTooManyColons);
      return fail(kMissingPort);
    }
    host = hostport.substr(1, end - 1);
    j = 1;
    k = end + 1;
  } else {
    host = hostport.substr(0, i);
    if (host.find(':') != std::string_view::npos) return fail(kTooManyColons);
  }
  if (hostport.substr(j).find('[') != std::string_view::npos)
    return fail("unexpected '[' in address");
  if (hostport.substr(k).find(']') != std::string_view::npos)
    return fail("unexpected ']' in address");
  // The port is returned as text and is not checked: "host:" succeeds with an empty port.
  return std::pair{std::string(host), std::string(hostport.substr(i + 1))};
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  // Brackets keep the colons of an IPv6 host apart from the one before the port: "::1" and "80"
  // give "[::1]:80".
  if (host.find(':') != std::string_view::npos) {
    return "[" + std::string(host) + "]:" + std::string(port);
  }
  return std::string(host) + ":" + std::string(port);
}

std::optional<uint16_t> ParsePort(std::string_view text) {
  if (text.empty()) return std::nullopt;
  uint32_t v = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint32_t>(c - '0');
    // Checking after every digit keeps v small enough that the next multiplication cannot
    // overflow, however long the text is. Leading zeros are accepted.
    if (v > 65535) return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

std::optional<IP> GetIP(std::string_view text) {
  // The shortest address is "::", two characters.
  if (text.size() < 2) return std::nullopt;
  if (text.front() == '[') {
    if (text.back() != ']') return std::nullopt;
    text = text.substr(1, text.size() - 2);
  }
  auto ip = IP::Parse(text);
  if (!ip) return std::nullopt;
  // Mapped addresses leave here as 4 bytes, so callers see plain IPv4.
  if (auto v4 = ip->To4()) return v4;
  return ip;
}

std::string GetIPStr(std::string_view text) {
  auto ip = GetIP(text);
  return ip ? ip->String() : std::string();
}

namespace {

// Tries the bracketed form, then IPv4 with a port, then the short "0:port", and last an IPv6
// address without brackets. With allow_short even three characters such as "0:5" will do.
std::optional<std::pair<IP, uint16_t>> GetIPandPort(std::string_view text, bool allow_short) {
  if (!(text.size() >= 4 || (allow_short && text.size() == 3))) return std::nullopt;
  if (text.front() == '[') {
    // With the leading "[" removed, "[::1]:443" splits into "::1" and "443"; any other number of
    // parts is rejected.
    auto parts = Split(text.substr(1), "]:");
    if (parts.size() != 2 || parts[0].size() <= 1 || parts[1].empty()) return std::nullopt;
    auto port = ParsePort(parts[1]);
    auto ip = GetIP(parts[0]);
    if (!port || !ip) return std::nullopt;
    return std::pair{*ip, *port};
  }
  auto parts = Split(text, ":");
  if (parts.size() == 2 && parts[0].size() > 6 && !parts[1].empty()) {
    auto port = ParsePort(parts[1]);
    auto ip = GetIP(parts[0]);
    if (!port || !ip) return std::nullopt;
    return std::pair{*ip, *port};
  }
  if (parts.size() == 2 && allow_short && parts[0] == "0") {
    auto port = ParsePort(parts[1]);
    if (!port) return std::nullopt;
    IP any;
    any.len = 16;
    return std::pair{any, *port};
  }
  // Without brackets the last colon is taken as the port separator, so "fe80::1:443" means address
  // fe80::1 and port 443, although the whole text is a valid IPv6 address too.
  if (parts.size() > 2) {
    size_t last = text.rfind(':');
    auto port = ParsePort(text.substr(last + 1));
    auto ip = GetIP(text.substr(0, last));
    if (!port || !ip) return std::nullopt;
    return std::pair{*ip, *port};
  }
  return std::nullopt;
}

std::string BindText(const std::string& ip_text, uint16_t port) {
  if (ip_text.find(':') != std::string::npos) return "[" + ip_text + "]:" + std::to_string(port);
  return ip_text + ":" + std::to_string(port);
}

}  // namespace

std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text) {
  auto r = GetIPandPort(text, false);
  // Port 0 can also be parsed from the text, so only the empty string marks a failure.
  if (!r) return {"", 0};
  return {r->first.String(), r->second};
}

std::string GetBindStr(std::string_view text) {
  auto r = GetIPandPort(text, true);
  if (!r) return "";
  return BindText(r->first.String(), r->second);
}

std::optional<std::pair<std::string, uint16_t>> SplitHostAndPort(std::string_view text) {
  // Turns away texts with characters that cannot belong to a host before they reach the resolver.
  if (text.find_first_of(" ,@!") != std::string_view::npos) return std::nullopt;
  size_t i = text.rfind(':');
  if (i == std::string_view::npos || i == 0 || i == text.size() - 1) return std::nullopt;
  std::string_view host = text.substr(0, i);
  if (host.starts_with('[')) host.remove_prefix(1);
  if (host.ends_with(']')) host.remove_suffix(1);
  if (host.empty() || host.find_first_of("[]") != std::string_view::npos) return std::nullopt;
  auto port = ParsePort(text.substr(i + 1));
  if (!port) return std::nullopt;
  return std::pair{std::string(host), *port};
}

std::vector<std::string> GetOrResolveBindStr(std::string_view text) {
  std::string bind = GetBindStr(text);
  // A literal address is answered directly, without a lookup.
  if (!bind.empty()) return {bind};
  auto hp = SplitHostAndPort(text);
  if (!hp) return {};
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  // Without a socket type, getaddrinfo may list each address once per type.
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* res = nullptr;
  if (getaddrinfo(hp->first.c_str(), nullptr, &hints, &res) != 0) return {};
  std::vector<std::string> out;
  for (addrinfo* ai = res; ai != nullptr; ai = ai->ai_next) {
    char buf[INET6_ADDRSTRLEN] = {};
    if (ai->ai_family == AF_INET) {
      inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(ai->ai_addr)->sin_addr, buf, sizeof buf);
    } else if (ai->ai_family == AF_INET6) {
      inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(ai->ai_addr)->sin6_addr, buf,
                sizeof buf);
    } else {
      continue;
    }
    // Passing the text through GetIPStr turns mapped addresses into plain IPv4. Duplicates are
    // therefore looked for only afterwards, and the resolver's order is kept.
    std::string ip = GetIPStr(buf);
    if (ip.empty()) continue;
    std::string item = BindText(ip, hp->second);
    if (std::find(out.begin(), out.end(), item) == out.end()) out.push_back(item);
  }
  freeaddrinfo(res);
  return out;
}

}  // namespace zi::net
