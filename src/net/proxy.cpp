#include "net/proxy.h"

#include <cstdlib>

#include "base/ascii.h"

namespace zi::net::proxy {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthUserPass = 2;
constexpr uint8_t kAuthRejected = 0xff;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAddrIPv4 = 1;
constexpr uint8_t kAddrDomain = 3;
constexpr uint8_t kAddrIPv6 = 4;

base::Result<net::Conn> Fail(std::string text) {
  return base::Fail(std::move(text), base::ErrorKind::kProtocol);
}

}  // namespace

std::shared_ptr<Dialer> DirectDialer() {
  static std::shared_ptr<Dialer> direct(std::shared_ptr<Dialer>(), &net::Direct());
  return direct;
}

std::string_view Socks5ReplyText(uint8_t code) {
  static constexpr std::string_view kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  if (code < std::size(kTexts)) return kTexts[code];
  return "unknown error";
}

base::Result<net::Conn> Socks5::DialContext(const net::Context* ctx, std::string_view network,
                                            std::string_view address) {
  if (network != "tcp" && network != "tcp4" && network != "tcp6") {
    return Fail("proxy: no support for SOCKS5 proxy connections of type " + std::string(network));
  }
  auto dialed = forward_->DialContext(ctx, network_, addr_);
  if (!dialed) return std::unexpected(dialed.error());
  net::Conn conn = std::move(*dialed);
  if (ctx != nullptr) conn.SetDeadline(ctx->deadline);

  auto hp = net::SplitHostPortStrict(address);
  if (!hp) return std::unexpected(hp.error());
  const std::string& host = hp->first;
  const std::string& port_text = hp->second;
  uint32_t port = 0;
  if (port_text.empty() || port_text.size() > 10 ||
      port_text.find_first_not_of("0123456789") != std::string::npos) {
    return Fail("proxy: failed to parse port number: " + port_text);
  }
  for (char c : port_text) port = port * 10 + static_cast<uint32_t>(c - '0');
  if (port < 1 || port > 65535) return Fail("proxy: port number out of range: " + port_text);

  std::vector<uint8_t> buf;
  if (!user_.empty() && user_.size() < 256 && password_.size() < 256) {
    buf = {kVersion, 2, kAuthNone, kAuthUserPass};
  } else {
    buf = {kVersion, 1, kAuthNone};
  }
  if (auto w = conn.WriteAll(buf); !w) {
    return Fail("proxy: failed to write greeting to SOCKS5 proxy at " + addr_ + ": " +
                w.error().message());
  }
  uint8_t reply[4];
  if (auto r = conn.ReadFull(std::span(reply, 2)); !r) {
    return Fail("proxy: failed to read greeting from SOCKS5 proxy at " + addr_ + ": " +
                r.error().message());
  }
  if (reply[0] != kVersion) {
    return Fail("proxy: SOCKS5 proxy at " + addr_ + " has unexpected version " +
                std::to_string(reply[0]));
  }
  if (reply[1] == kAuthRejected)
    return Fail("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");

  if (reply[1] == kAuthUserPass) {
    buf.clear();
    buf.push_back(1);
    buf.push_back(static_cast<uint8_t>(user_.size()));
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    if (auto w = conn.WriteAll(buf); !w) {
      return Fail("proxy: failed to write authentication request to SOCKS5 proxy at " + addr_ +
                  ": " + w.error().message());
    }
    if (auto r = conn.ReadFull(std::span(reply, 2)); !r) {
      return Fail("proxy: failed to read authentication reply from SOCKS5 proxy at " + addr_ +
                  ": " + r.error().message());
    }
    if (reply[1] != 0)
      return Fail("proxy: SOCKS5 proxy at " + addr_ + " rejected username/password");
  }

  buf = {kVersion, kCmdConnect, 0};
  if (auto ip = net::IP::Parse(host)) {
    if (auto v4 = ip->To4()) {
      buf.push_back(kAddrIPv4);
      buf.insert(buf.end(), v4->bytes.begin(), v4->bytes.begin() + 4);
    } else {
      buf.push_back(kAddrIPv6);
      buf.insert(buf.end(), ip->bytes.begin(), ip->bytes.begin() + 16);
    }
  } else {
    if (host.size() > 255) return Fail("proxy: destination hostname too long: " + host);
    buf.push_back(kAddrDomain);
    buf.push_back(static_cast<uint8_t>(host.size()));
    buf.insert(buf.end(), host.begin(), host.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto w = conn.WriteAll(buf); !w) {
    return Fail("proxy: failed to write connect request to SOCKS5 proxy at " + addr_ + ": " +
                w.error().message());
  }
  if (auto r = conn.ReadFull(std::span(reply, 4)); !r) {
    return Fail("proxy: failed to read connect reply from SOCKS5 proxy at " + addr_ + ": " +
                r.error().message());
  }
  if (std::string_view text = Socks5ReplyText(reply[1]); !text.empty()) {
    return Fail("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + std::string(text));
  }
  size_t bound = 0;
  switch (reply[3]) {
    case kAddrIPv4:
      bound = 4;
      break;
    case kAddrIPv6:
      bound = 16;
      break;
    case kAddrDomain: {
      uint8_t len = 0;
      if (auto r = conn.ReadFull(std::span(&len, 1)); !r) {
        return Fail("proxy: failed to read domain length from SOCKS5 proxy at " + addr_ + ": " +
                    r.error().message());
      }
      bound = len;
      break;
    }
    default:
      return Fail("proxy: got unknown address type " + std::to_string(reply[3]) +
                  " from SOCKS5 proxy at " + addr_);
  }
  std::vector<uint8_t> skip(bound);
  if (auto r = conn.ReadFull(skip); !r) {
    return Fail("proxy: failed to read address from SOCKS5 proxy at " + addr_ + ": " +
                r.error().message());
  }
  if (auto r = conn.ReadFull(std::span(reply, 2)); !r) {
    return Fail("proxy: failed to read port from SOCKS5 proxy at " + addr_ + ": " +
                r.error().message());
  }
  conn.SetDeadline(std::nullopt);
  return conn;
}

base::Result<std::shared_ptr<Dialer>> FromURL(const net::URL* url,
                                              std::shared_ptr<Dialer> forward) {
  if (url == nullptr || url->host.empty() || url->scheme.empty()) {
    return base::Fail("proxy: invalid URL", base::ErrorKind::kInvalidArgument);
  }
  std::string user, password;
  if (url->has_user) {
    user = url->user;
    if (url->has_password) password = url->password;
  }
  std::string addr = url->host;
  if (url->Port().empty()) {
    addr += ":1080";
    if (!net::SplitHostPortStrict(addr)) {
      return base::Fail("proxy: invalid Host " + url->host, base::ErrorKind::kInvalidArgument);
    }
  } else {
    auto port = net::ParsePort(url->Port());
    if (!port || *port == 0)
      return base::Fail("proxy: invalid port in " + url->host, base::ErrorKind::kInvalidArgument);
  }
  if (url->scheme == "socks5" || url->scheme == "socks") {
    return std::shared_ptr<Dialer>(
        std::make_shared<Socks5>(user, password, addr, std::move(forward)));
  }
  return base::Fail("proxy: unknown scheme: " + url->scheme, base::ErrorKind::kInvalidArgument);
}

std::optional<std::string> ProcessGetenv(const char* name) {
  const char* v = std::getenv(name);
  if (v == nullptr) return std::nullopt;
  return std::string(v);
}

std::shared_ptr<Dialer> FromEnvironment(const Getenv& getenv) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = getenv(name).value_or("");
    if (value.empty()) continue;
    if (value.find("://") == std::string::npos) value = "socks://" + value;
    auto url = net::URL::Parse(value);
    if (!url) continue;
    auto dialer = FromURL(&*url, DirectDialer());
    if (!dialer) continue;
    std::string no_proxy = getenv("NO_PROXY").value_or("");
    if (no_proxy.empty()) no_proxy = getenv("no_proxy").value_or("");
    if (no_proxy.empty()) return *dialer;
    auto per_host = std::make_shared<PerHost>(*dialer, DirectDialer());
    per_host->AddFromString(no_proxy);
    return per_host;
  }
  return DirectDialer();
}

void PerHost::AddFromString(std::string_view list) {
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = base::TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (item.empty()) continue;
    if (item.find('/') != std::string_view::npos) {
      if (auto net = net::IPNet::Parse(item)) bypass_networks_.push_back(*net);
      continue;
    }
    if (auto ip = net::IP::Parse(item)) {
      bypass_ips_.push_back(*ip);
      continue;
    }
    if (item.starts_with("*.")) {
      std::string zone(item.substr(1));
      if (zone.ends_with('.')) zone.pop_back();
      if (!zone.starts_with('.')) zone.insert(zone.begin(), '.');
      bypass_zones_.push_back(std::move(zone));
      continue;
    }
    if (item.ends_with('.')) item.remove_suffix(1);
    bypass_hosts_.emplace_back(item);
  }
}

Dialer& PerHost::DialerForHost(std::string_view host) {
  if (auto ip = net::IP::Parse(host)) {
    for (const auto& net : bypass_networks_) {
      if (net.Contains(*ip)) return *bypass_;
    }
    for (const auto& bypass_ip : bypass_ips_) {
      if (bypass_ip.Equal(*ip)) return *bypass_;
    }
    return *def_;
  }
  for (const auto& zone : bypass_zones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) return *bypass_;
  }
  for (const auto& h : bypass_hosts_) {
    if (host == h) return *bypass_;
  }
  return *def_;
}

base::Result<net::Conn> PerHost::DialContext(const net::Context* ctx, std::string_view network,
                                             std::string_view address) {
  auto hp = net::SplitHostPortStrict(address);
  if (!hp) return std::unexpected(hp.error());
  return DialerForHost(hp->first).DialContext(ctx, network, address);
}

}  // namespace zi::net::proxy
