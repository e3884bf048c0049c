/*
 * Parses, prints and compares sets of listening addresses, optionally tied to a namespace.
 * ParseBindings reads the same form that Bindings::String writes, and ParseKernelAddress converts
 * the kernel's hexadecimal socket notation. Both pass their addresses through net::GetBindStr, so
 * the results can be compared as plain strings, which is what Contains relies on.
 */
#include "hostproc/bindings.h"

#include <algorithm>

#include "net/addr.h"

namespace zi::hostproc {

namespace {

// Keeps empty pieces and returns at least one: "a,,b" gives "a", "" and "b". The pieces are views
// into s, so s must outlive them. An empty sep is not allowed, as the search would never advance.
std::vector<std::string_view> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string_view> out;
  size_t start = 0;
  for (;;) {
    size_t i = s.find(sep, start);
    if (i == std::string_view::npos) {
      out.push_back(s.substr(start));
      return out;
    }
    out.push_back(s.substr(start, i - start));
    start = i + sep.size();
  }
}

std::string Join(const std::vector<std::string>& items) {
  std::string out;
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

int HexDigit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Bindings::BindList() const { return Join(bind); }

std::string Bindings::String() const {
  if (ns.empty()) return BindList();
  return ns + "@(" + BindList() + ")";
}

std::optional<Bindings> ParseBindings(std::string_view text) {
  Bindings b;
  std::string_view list = text;
  if (text.find('@') != std::string_view::npos) {
    auto parts = Split(text, "@(");
    // Exactly one "@(" with a name before it, and after it at least one character plus the closing
    // parenthesis. "a@b" fails because it has no "@(" and stays in one piece.
    if (parts.size() != 2 || parts[0].empty() || parts[1].size() < 2 || !parts[1].ends_with(')')) {
      return std::nullopt;
    }
    b.ns = std::string(parts[0]);
    list = parts[1].substr(0, parts[1].size() - 1);
  }
  for (std::string_view entry : Split(list, ",")) {
    std::string canonical = net::GetBindStr(entry);
    // One bad entry rejects the whole text; there is no partial result.
    if (canonical.empty()) return std::nullopt;
    b.bind.push_back(std::move(canonical));
  }
  if (b.bind.empty()) return std::nullopt;
  return b;
}

bool Contains(const std::optional<Bindings>& have, const std::optional<Bindings>& want) {
  if (!have && !want) return true;
  if (!have || !want) return false;
  if (have->ns != want->ns) return false;
  if (have->bind.size() < want->bind.size()) return false;
  // Lists of equal length must also agree in order, while a longer `have` is searched for each
  // wanted address at any position.
  if (have->bind.size() == want->bind.size()) return have->String() == want->String();
  return std::all_of(want->bind.begin(), want->bind.end(), [&](const std::string& w) {
    return std::find(have->bind.begin(), have->bind.end(), w) != have->bind.end();
  });
}

base::Result<std::string> ParseKernelAddress(std::string_view text) {
  auto invalid = [&] {
    return base::Fail("invalid kernel socket address \"" + std::string(text) + "\"",
                      base::ErrorKind::kInvalidArgument);
  };
  auto parts = Split(text, ":");
  if (parts.size() != 2) return invalid();
  std::string_view addr = parts[0], port_hex = parts[1];
  // Two digits per byte: 8 for IPv4, 32 for IPv6.
  if (addr.size() != 8 && addr.size() != 32) return invalid();
  // At most four digits keep the port within 65535, so the sum below cannot overflow.
  if (port_hex.empty() || port_hex.size() > 4) return invalid();

  net::IP ip;
  ip.len = static_cast<uint8_t>(addr.size() / 2);
  for (size_t i = 0; i < ip.len; ++i) {
    int hi = HexDigit(addr[2 * i]), lo = HexDigit(addr[2 * i + 1]);
    if (hi < 0 || lo < 0) return invalid();
    // The kernel prints each 32-bit word in host (little-endian) byte order.
    size_t group = i / 4, within = i % 4;
    // Reverses the bytes within each group of four but keeps the groups in order: for IPv6, byte 4
    // of the text lands at index 7.
    ip.bytes[group * 4 + (3 - within)] = static_cast<uint8_t>(hi * 16 + lo);
  }
  unsigned port = 0;
  for (char c : port_hex) {
    int d = HexDigit(c);
    if (d < 0) return invalid();
    port = port * 16 + static_cast<unsigned>(d);
  }

  std::string ip_text = ip.String();
  // A colon in the text marks an IPv6 address, which needs brackets to set it apart from the port.
  std::string hostport = ip_text.find(':') != std::string::npos
                             ? "[" + ip_text + "]:" + std::to_string(port)
                             : ip_text + ":" + std::to_string(port);
  std::string canonical = net::GetBindStr(hostport);
  if (canonical.empty()) return invalid();
  return canonical;
}

}  // namespace zi::hostproc
