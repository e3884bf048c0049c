// Listening bindings: the addresses a server listens on, optionally inside a
// named container ("HN=0123456789ab@(10.0.0.5:1433,10.0.0.6:1433)"), and the
// address form the kernel uses in /proc/<pid>/net/tcp{,6}.
//
// All functions are pure and thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zi::hostproc {

struct Bindings {
  // Canonical bind texts: "a.b.c.d:port" or "[v6]:port".
  std::vector<std::string> bind;
  // Container identifier ("HN=<12 hex>" or "LX=<name>"); empty for the
  // host's own namespace.
  std::string ns;

  // The addresses joined with ","; with a namespace "<ns>@(<addresses>)".
  std::string String() const;
  // The addresses joined with ",", without the namespace.
  std::string BindList() const;

  bool operator==(const Bindings&) const = default;
};

// Parses the `binding` option: "addr:port[,addr:port...]" or
// "<ns>@(addr:port[,...])". Every address must be an IP literal with a port
// (host names are not resolved) and is rewritten to its canonical form.
// None for anything else, including an empty address list.
std::optional<Bindings> ParseBindings(std::string_view text);

// Whether the bindings `have` of a process cover the wanted bindings `want`:
// both absent is true; otherwise both must be present with equal
// namespaces and `have` must hold every wanted address (in the same order
// when both hold the same number of addresses).
bool Contains(const std::optional<Bindings>& have, const std::optional<Bindings>& want);

// The canonical bind text of a kernel socket address: "0100007F:0599" is
// "127.0.0.1:1433". The address is 8 or 32 hexadecimal digits stored as
// 4-byte groups in reverse byte order; the port is a 16-bit hexadecimal
// number. Errors name the text that did not parse.
base::Result<std::string> ParseKernelAddress(std::string_view text);

}  // namespace zi::hostproc
