#include "net/addr.h"

#include <gtest/gtest.h>

namespace zi::net {
namespace {

TEST(GetIP, Forms) {
  struct Case {
    std::string_view in;
    std::string want;  // "" for none
    int len;
  };
  const Case cases[] = {
      {"127.0.0.1", "127.0.0.1", 4},
      {"[127.0.0.1]", "127.0.0.1", 4},
      {"::ffff:10.0.0.1", "10.0.0.1", 4},
      {"::1", "::1", 16},
      {"[::1]", "::1", 16},
      {"fe80::1", "fe80::1", 16},
      {"2001:db8:0:0:1:0:0:1", "2001:db8::1:0:0:1", 16},
      {"::102:304", "::102:304", 16},
      {"[::1", "", 0},
      {"1", "", 0},
      {"", "", 0},
      {"01.2.3.4", "", 0},
      {"dbhost", "", 0},
      {"fe80::1%eth0", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto ip = GetIP(c.in);
    EXPECT_EQ(GetIPStr(c.in), c.want);
    if (c.want.empty()) {
      EXPECT_FALSE(ip.has_value());
    } else {
      ASSERT_TRUE(ip.has_value());
      EXPECT_EQ(ip->len, c.len);
    }
  }
}

TEST(GetBindStr, Examples) {
  const std::pair<std::string_view, std::string_view> cases[] = {
      {"0:5432", "[::]:5432"},
      {"127.0.0.1:5432", "127.0.0.1:5432"},
      {"::ffff:10.0.0.1:1433", "10.0.0.1:1433"},
      {"[::1]:1433", "[::1]:1433"},
      {"[::ffff:10.0.0.1]:1433", "10.0.0.1:1433"},
      {"::1:1433", "[::1]:1433"},  // a bare IPv6 address followed by a port
      {"1.2.3.4", ""},
      {"1.2.3.4:", ""},
      {"1.2.3.4:65536", ""},
      {"1.2.3.4:-1", ""},
      {"0:", ""},
      {"0:x", ""},
      {"[]:80", ""},
      {"[::1]:", ""},
      {"[::1]1433", ""},
      {"host.example:80", ""},
      {"1:2", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(GetBindStr(in), want);
  }
}

TEST(GetIPandPortStr, Examples) {
  struct Case {
    std::string_view in;
    std::string ip;
    uint16_t port;
  };
  const Case cases[] = {
      {"127.0.0.1:5432", "127.0.0.1", 5432},
      {"[fe80::1]:1433", "fe80::1", 1433},
      {"::ffff:10.0.0.1:1433", "10.0.0.1", 1433},
      {"10.0.0.1:65535", "10.0.0.1", 65535},
      {"10.0.0.1:65536", "", 0},
      {"10.0.0.1:99999999999", "", 0},
      {"0:5432", "", 0},  // the short form is for bind texts only
      {"abc", "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto [ip, port] = GetIPandPortStr(c.in);
    EXPECT_EQ(ip, c.ip);
    EXPECT_EQ(port, c.port);
  }
}

TEST(SplitHostAndPort, Examples) {
  struct Case {
    std::string_view in;
    bool ok;
    std::string host;
    uint16_t port;
  };
  const Case cases[] = {
      {"dbhost:1433", true, "dbhost", 1433},
      {"[fe80::1]:1433", true, "fe80::1", 1433},
      {"fe80::1:1433", true, "fe80::1", 1433},
      {"a,b:1", false, "", 0},
      {"a b:1", false, "", 0},
      {"user@host:1", false, "", 0},
      {"host!:1", false, "", 0},
      {":1433", false, "", 0},
      {"dbhost:", false, "", 0},
      {"dbhost", false, "", 0},
      {"[]:1", false, "", 0},
      {"[a]b]:1", false, "", 0},
      {"dbhost:65536", false, "", 0},
      {"dbhost:+1", false, "", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = SplitHostAndPort(c.in);
    ASSERT_EQ(r.has_value(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r->first, c.host);
      EXPECT_EQ(r->second, c.port);
    }
  }
}

TEST(GetOrResolveBindStr, AddressesAndNames) {
  EXPECT_EQ(GetOrResolveBindStr("127.0.0.1:1433"), std::vector<std::string>{"127.0.0.1:1433"});
  EXPECT_EQ(GetOrResolveBindStr("[::1]:1433"), std::vector<std::string>{"[::1]:1433"});
  // "localhost" resolves through /etc/hosts, never through the network.
  auto local = GetOrResolveBindStr("localhost:1433");
  ASSERT_FALSE(local.empty());
  for (const auto& item : local) {
    EXPECT_TRUE(item == "127.0.0.1:1433" || item == "[::1]:1433") << item;
  }
  EXPECT_TRUE(GetOrResolveBindStr("no such host:1").empty());
  EXPECT_TRUE(GetOrResolveBindStr("name.invalid:1").empty());
  EXPECT_TRUE(GetOrResolveBindStr("localhost").empty());
}

TEST(SplitHostPortStrict, ErrorsNameTheAddress) {
  const std::pair<std::string_view, std::string_view> errors[] = {
      {"host", "address host: missing port in address"},
      {"a:b:c", "address a:b:c: too many colons in address"},
      {"[::1", "address [::1: missing ']' in address"},
      {"[::1]", "address [::1]: missing port in address"},
      {"[::1]:1:2", "address [::1]:1:2: too many colons in address"},
      {"a[b:1", "address a[b:1: unexpected '[' in address"},
      {"a]b:1", "address a]b:1: unexpected ']' in address"},
  };
  for (const auto& [in, want] : errors) {
    SCOPED_TRACE(in);
    auto r = SplitHostPortStrict(in);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), want);
  }
  auto ok = SplitHostPortStrict("[::1]:80");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->first, "::1");
  EXPECT_EQ(ok->second, "80");
}

TEST(IPNet, Contains) {
  auto net = IPNet::Parse("10.0.0.0/8");
  ASSERT_TRUE(net.has_value());
  EXPECT_TRUE(net->Contains(*IP::Parse("10.200.3.4")));
  EXPECT_TRUE(net->Contains(*IP::Parse("::ffff:10.1.1.1")));
  EXPECT_FALSE(net->Contains(*IP::Parse("11.0.0.1")));
  EXPECT_FALSE(net->Contains(*IP::Parse("::1")));
  auto v6 = IPNet::Parse("fe80::/10");
  ASSERT_TRUE(v6.has_value());
  EXPECT_TRUE(v6->Contains(*IP::Parse("fe80::1")));
  EXPECT_FALSE(v6->Contains(*IP::Parse("fec0::1")));
  EXPECT_FALSE(IPNet::Parse("10.0.0.0/33").has_value());
  EXPECT_FALSE(IPNet::Parse("10.0.0/8").has_value());
}

}  // namespace
}  // namespace zi::net
