// IP addresses and the address-and-port texts the agent recognises.
//
// The agent matches its own listening bindings and the hosts of its
// credentials against each other, so every text form here is normalised the
// same way: IPv4 (and IPv4-mapped IPv6) addresses in dotted form, other IPv6
// addresses in their shortest form inside brackets when a port follows.
//
// All functions are pure and thread-safe, except GetOrResolveBindStr, which
// asks the system resolver.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace zi::net {

// An IP address of 4 or 16 bytes.
struct IP {
  std::array<uint8_t, 16> bytes{};
  uint8_t len = 0;  // 4 or 16

  // Parses dotted IPv4 or IPv6 text (no brackets, no zone). IPv4 text gives
  // the 4-byte form, IPv6 text the 16-byte form (mapped or not).
  static std::optional<IP> Parse(std::string_view text);
  static IP V4(uint8_t a, uint8_t b, uint8_t c, uint8_t d);

  bool Is4() const { return len == 4; }
  // The 4-byte form of an IPv4 or IPv4-mapped address.
  std::optional<IP> To4() const;
  // The 16-byte form (IPv4 as IPv4-mapped).
  IP To16() const;
  bool IsLoopback() const;
  // Same address whatever the form (1.2.3.4 equals ::ffff:1.2.3.4).
  bool Equal(const IP& other) const;
  // Dotted IPv4 for 4-byte and IPv4-mapped addresses; otherwise the
  // shortest IPv6 text (longest run of two or more zero groups as "::").
  std::string String() const;
};

// An address network in CIDR form.
struct IPNet {
  IP ip;  // the network address (masked)
  int bits = 0;
  // "10.0.0.0/8", "fe80::/10". None when either part does not parse.
  static std::optional<IPNet> Parse(std::string_view cidr);
  bool Contains(const IP& ip) const;
};

// Splits "host:port", "[host]:port" or "[v6]:port" the strict way: the error
// texts are "address <text>: missing port in address", "... too many colons
// in address", "... missing ']' in address", "... unexpected '[' in address"
// and "... unexpected ']' in address".
base::Result<std::pair<std::string, std::string>> SplitHostPortStrict(std::string_view hostport);
// host ":" port, with brackets around a host that contains ":".
std::string JoinHostPort(std::string_view host, std::string_view port);
// An unsigned decimal of at most 65535 (leading zeros allowed, no sign).
std::optional<uint16_t> ParsePort(std::string_view text);

// The address in `text` ("10.0.0.1", "::1", "[::1]"), 4 bytes for IPv4 and
// IPv4-mapped addresses, else 16; none for anything else.
std::optional<IP> GetIP(std::string_view text);
// GetIP's text form, or "".
std::string GetIPStr(std::string_view text);
// (address text, port) of "a.b.c.d:p", "[v6]:p" or "v6:p"; ("", 0) otherwise.
std::pair<std::string, uint16_t> GetIPandPortStr(std::string_view text);
// The normalised bind text "a.b.c.d:p" or "[v6]:p"; "0:p" stands for [::]:p.
// "" when `text` is not an address with a port.
std::string GetBindStr(std::string_view text);
// (host, port) of "host:port" or "[host]:port"; none when the text has a
// space, ",", "@" or "!", no usable ":" or a bad port.
std::optional<std::pair<std::string, uint16_t>> SplitHostAndPort(std::string_view text);
// GetBindStr of `text` when it is an address; otherwise the host is
// resolved and each address becomes a bind text. Empty on any failure.
std::vector<std::string> GetOrResolveBindStr(std::string_view text);

}  // namespace zi::net
