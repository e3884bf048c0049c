// SQL Server Browser (MS-SQLR): asks a host which instances it runs and on
// which TCP ports. One CLNT_UCAST_EX request, one SVR_RESP answer.
// Thread-safety: functions are reentrant.
#pragma once

#include <cstdint>
#include <map>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"
#include "tds/net.h"

namespace zi::tds {

inline constexpr uint16_t kBrowserPort = 1434;

// Instance name in upper case -> its keys and values as sent ("tcp" holds
// the port).
using BrowserData = std::map<std::string, std::map<std::string, std::string>>;

// Parses a SVR_RESP datagram; anything else (too short, another type) gives
// an empty map.
BrowserData ParseBrowserResponse(std::span<const uint8_t> datagram);

// Sends CLNT_UCAST_EX to host:port over UDP through `dialer` and reads one
// answer, within the context's deadline. The socket is always closed.
base::Result<BrowserData> QueryBrowser(const Context& ctx, Dialer& dialer, std::string_view host,
                                       uint16_t port = kBrowserPort);

}  // namespace zi::tds
