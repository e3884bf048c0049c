/*
 * Asks a host over UDP for its instances and returns their properties, keyed by upper-cased
 * instance name. QueryBrowser sends one byte and reads one reply; ParseBrowserResponse skips three
 * header bytes, cuts the rest at semicolons and pairs the pieces as key and value, an empty key
 * closing each record.
 */
#include "tds/browser.h"

#include <vector>

namespace zi::tds {

BrowserData ParseBrowserResponse(std::span<const uint8_t> d) {
  BrowserData out;
  // A reply of another type, or one with no text after the header, gives an empty map and not an
  // error.
  if (d.size() <= 3 || d[0] != 0x05) return out;
  std::string_view text(reinterpret_cast<const char*>(d.data()) + 3, d.size() - 3);
  std::vector<std::string_view> tokens;
  size_t start = 0;
  for (;;) {
    size_t semi = text.find(';', start);
    if (semi == std::string_view::npos) {
      tokens.push_back(text.substr(start));
      break;
    }
    tokens.push_back(text.substr(start, semi - start));
    start = semi + 1;
  }
  size_t i = 0;
  while (i < tokens.size()) {
    std::map<std::string, std::string> record;
    while (i < tokens.size()) {
      std::string_view key = tokens[i++];
      if (key.empty()) break;
      std::string_view value = i < tokens.size() ? tokens[i++] : std::string_view();
      record[std::string(key)] = std::string(value);
    }
    // The text "InstanceName;a;tcp;1433;;" ends in two empty pieces: the first closes the record
    // stored under A, the second leaves the next record empty and stops the loop.
    if (record.empty()) break;
    // Indexing adds an empty InstanceName to a record that lacks one; such records share the empty
    // key, and the last one stays.
    std::string name = record["InstanceName"];
    for (char& c : name) {
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    out[name] = std::move(record);
  }
  return out;
}

base::Result<BrowserData> QueryBrowser(const Context& ctx, Dialer& dialer, std::string_view host,
                                       uint16_t port) {
  auto conn = dialer.Dial(ctx, "udp", JoinHostPort(host, port));
  if (!conn) return std::unexpected(conn.error());
  // Declared after conn, so on each later return it closes the connection before conn is
  // destroyed.
  struct Closer {
    NetConn* c;
    ~Closer() { c->Close(); }
  } closer{conn->get()};
  if (auto r = (*conn)->SetDeadline(ctx.deadline); !r) return std::unexpected(r.error());
  const uint8_t request[] = {0x03};
  if (auto r = (*conn)->Write(request); !r) return std::unexpected(r.error());
  std::vector<uint8_t> buf(16383);
  auto n = (*conn)->Read(buf);
  if (!n) return std::unexpected(n.error());
  return ParseBrowserResponse(std::span<const uint8_t>(buf.data(), *n));
}

}  // namespace zi::tds
