#include "tds/connparams.h"

#include <gtest/gtest.h>

namespace zi::tds {
namespace {

using std::chrono::seconds;

TEST(ConnParams, UrlForm) {
  auto p = ParseConnectParams("sqlserver://u:p%40ss%3Bw%2Fd@h:1533/INST?database=x&app+name=A");
  ASSERT_TRUE(p) << p.error().message();
  EXPECT_EQ(p->user, "u");
  EXPECT_EQ(p->password, "p@ss;w/d");
  EXPECT_EQ(p->host, "h");
  EXPECT_EQ(p->port, 1533u);
  EXPECT_EQ(p->instance, "INST");
  EXPECT_EQ(p->database, "x");
  EXPECT_EQ(p->appname, "A");
  EXPECT_EQ(p->server_spn, "MSSQLSvc/h:1533");
  EXPECT_EQ(p->host_in_certificate, "h");
}

TEST(ConnParams, SplitUrl) {
  struct Case {
    const char* text;
    KeyMap want;
  } cases[] = {
      {"sqlserver://h", {{"server", "h"}}},
      {"sqlserver://user@h:1?Encrypt=true",
       {{"server", "h"}, {"port", "1"}, {"user id", "user"}, {"encrypt", "true"}}},
      {"sqlserver://[::1]:1444", {{"server", "::1"}, {"port", "1444"}}},
      {"sqlserver://h/a%20b?log=64&dial+timeout=3",
       {{"server", "h\\a b"}, {"log", "64"}, {"dial timeout", "3"}}},
      {"sqlserver://u:@h", {{"server", "h"}, {"user id", "u"}, {"password", ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = SplitConnectionString(c.text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, c.want);
  }
}

TEST(ConnParams, OdbcForm) {
  struct Case {
    const char* text;
    KeyMap want;
  } cases[] = {
      {"odbc:server={a;b};user id = u ", {{"server", "a;b"}, {"user id", "u"}}},
      {"odbc:app name={x}}y}", {{"app name", "x}y"}}},
      {"odbc: ;Key;other=;third", {{"key", ""}, {"other", ""}, {"third", ""}}},
      {"odbc:a={v} ;b= w  x ", {{"a", "v"}, {"b", "w  x"}}},
      {"odbc:a={ spaced } ", {{"a", " spaced "}}},
      {"odbc:a=", {{"a", ""}}},
      {"odbc:a={v}", {{"a", "v"}}},
      {"odbc:A\u00a0=1", {{"a", "1"}}},  // trailing Unicode space of the key
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = SplitConnectionString(c.text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, c.want);
  }
}

TEST(ConnParams, AdoForm) {
  struct Case {
    const char* text;
    KeyMap want;
  } cases[] = {
      {"Server=.;Database=d", {{"server", "."}, {"database", "d"}}},
      {" User ID = sa ;;=x;flag;Password=a=b",
       {{"user id", "sa"}, {"flag", ""}, {"password", "a=b"}}},
      {"a=1;A=2", {{"a", "2"}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto m = SplitConnectionString(c.text);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(*m, c.want);
  }
  auto p = ParseConnectParams("Server=.;Database=d");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->host, "localhost");
  EXPECT_EQ(p->database, "d");
}

TEST(ConnParams, Interpretation) {
  struct Case {
    const char* text;
    std::function<void(const ConnectParams&)> check;
  } cases[] = {
      {"server=(LOCAL)\\SQL1",
       [](const ConnectParams& p) {
         EXPECT_EQ(p.host, "localhost");
         EXPECT_EQ(p.instance, "SQL1");
         EXPECT_EQ(p.server_spn, "MSSQLSvc/localhost:1433");
       }},
      {"server=", [](const ConnectParams& p) { EXPECT_EQ(p.host, "localhost"); }},
      {"",
       [](const ConnectParams& p) {
         EXPECT_EQ(p.host, "localhost");
         EXPECT_EQ(p.port, 0u);
         EXPECT_EQ(p.packet_size, 4096);
         EXPECT_EQ(p.dial_timeout, seconds(15));
         EXPECT_EQ(p.conn_timeout, seconds(0));
         EXPECT_EQ(p.keep_alive, seconds(30));
         EXPECT_TRUE(p.trust_server_certificate);
         EXPECT_FALSE(p.encrypt);
         EXPECT_FALSE(p.disable_encryption);
         EXPECT_EQ(p.appname, kDefaultAppName);
         EXPECT_FALSE(p.host_in_certificate_provided);
         EXPECT_EQ(p.type_flags, 0);
       }},
      {"packet size=100", [](const ConnectParams& p) { EXPECT_EQ(p.packet_size, 512); }},
      {"packet size=65535", [](const ConnectParams& p) { EXPECT_EQ(p.packet_size, 32767); }},
      {"packet size=0x1000", [](const ConnectParams& p) { EXPECT_EQ(p.packet_size, 4096); }},
      {"packet size=010000", [](const ConnectParams& p) { EXPECT_EQ(p.packet_size, 4096); }},
      {"packet size=0b1000000000000",
       [](const ConnectParams& p) { EXPECT_EQ(p.packet_size, 4096); }},
      {"packet size=8_192", [](const ConnectParams& p) { EXPECT_EQ(p.packet_size, 8192); }},
      {"encrypt=DISABLE",
       [](const ConnectParams& p) {
         EXPECT_TRUE(p.disable_encryption);
         EXPECT_FALSE(p.encrypt);
         EXPECT_FALSE(p.trust_server_certificate);
       }},
      {"encrypt=true",
       [](const ConnectParams& p) {
         EXPECT_TRUE(p.encrypt);
         EXPECT_FALSE(p.trust_server_certificate);
       }},
      {"encrypt=T;trustservercertificate=1",
       [](const ConnectParams& p) {
         EXPECT_TRUE(p.encrypt);
         EXPECT_TRUE(p.trust_server_certificate);
       }},
      {"applicationintent=ReadOnly;database=d",
       [](const ConnectParams& p) { EXPECT_EQ(p.type_flags, 0x20); }},
      {"applicationintent=readonly", [](const ConnectParams& p) { EXPECT_EQ(p.type_flags, 0); }},
      {"server=h;port=1500;hostnameincertificate=cert;serverspn=spn;workstation id=ws;log=255;"
       "connection timeout=5;dial "
       "timeout=0;keepalive=7;certificate=/ca.pem;failoverpartner=fp;failoverport=0x10",
       [](const ConnectParams& p) {
         EXPECT_EQ(p.port, 1500u);
         EXPECT_EQ(p.host_in_certificate, "cert");
         EXPECT_TRUE(p.host_in_certificate_provided);
         EXPECT_EQ(p.server_spn, "spn");
         EXPECT_EQ(p.workstation, "ws");
         EXPECT_EQ(p.log_flags, 255u);
         EXPECT_EQ(p.conn_timeout, seconds(5));
         EXPECT_EQ(p.dial_timeout, seconds(0));
         EXPECT_EQ(p.keep_alive, seconds(7));
         EXPECT_EQ(p.certificate, "/ca.pem");
         EXPECT_EQ(p.fail_over_partner, "fp");
         EXPECT_EQ(p.fail_over_port, 16u);
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseConnectParams(c.text);
    ASSERT_TRUE(p) << p.error().message();
    c.check(*p);
  }
}

TEST(ConnParams, ErrorTexts) {
  struct Case {
    const char* text;
    const char* want;
  } cases[] = {
      {"log=x", "invalid log parameter 'x': strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"port=65536",
       "invalid tcp port '65536': strconv.ParseUint: parsing \"65536\": value out of range"},
      {"port=0x10", "invalid tcp port '0x10': strconv.ParseUint: parsing \"0x10\": invalid syntax"},
      {"packet size=abc",
       "invalid packet size 'abc': strconv.ParseUint: parsing \"abc\": invalid syntax"},
      {"packet size=65536",
       "invalid packet size '65536': strconv.ParseUint: parsing \"65536\": value out of range"},
      {"packet size=-1",
       "invalid packet size '-1': strconv.ParseUint: parsing \"-1\": invalid syntax"},
      {"packet size=1__0",
       "invalid packet size '1__0': strconv.ParseUint: parsing \"1__0\": invalid syntax"},
      {"connection timeout=1.5",
       "invalid connection timeout '1.5': strconv.ParseUint: parsing \"1.5\": invalid syntax"},
      {"dial timeout=", "invalid dial timeout '': strconv.ParseUint: parsing \"\": invalid syntax"},
      {"keepalive=x",
       "invalid keepAlive value 'x': strconv.ParseUint: parsing \"x\": invalid syntax"},
      {"encrypt=yes", "invalid encrypt 'yes': strconv.ParseBool: parsing \"yes\": invalid syntax"},
      {"trustservercertificate=no",
       "invalid trust server certificate 'no': strconv.ParseBool: parsing \"no\": invalid syntax"},
      {"applicationintent=ReadOnly",
       "database must be specified when ApplicationIntent is ReadOnly"},
      {"failoverport=99999",
       "invalid tcp port '99999': strconv.ParseUint: parsing \"99999\": value out of range"},
      {"sqlserver://h?database=a&database=b", "key database provided more than once"},
      {"sqlserver://h?a=%zz", "parse \"sqlserver://h?a=%zz\": invalid URL escape \"%zz\""},
      {"odbc:=x",
       "unexpected character = at index 0. Expected start of key or semi-colon or whitespace"},
      {"odbc:a={b}c", "unexpected character c at index 5. Expected semi-colon or whitespace"},
      {"odbc:a={b} c", "unexpected character c at index 6. Expected semi-colon or whitespace"},
      {"odbc:server={abc", "unexpected end of braced value at index 11"},
      {"max value size=lots",
       "invalid max value size 'lots': strconv.ParseUint: parsing \"lots\": invalid syntax"},
      {"max value size=0", "invalid max value size '0': must be at least 1 byte"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto p = ParseConnectParams(c.text);
    ASSERT_FALSE(p);
    EXPECT_EQ(p.error().message(), c.want);
  }
  auto scheme = SplitUrl("mysql://h");
  ASSERT_FALSE(scheme);
  EXPECT_EQ(scheme.error().message(), "scheme mysql is not recognized");
}

TEST(ConnParams, MaxValueSize) {
  auto d = ParseConnectParams("server=h");
  ASSERT_TRUE(d);
  EXPECT_EQ(d->max_value_size, uint64_t(64) << 20);
  auto p = ParseConnectParams("sqlserver://u:p@h?max+value+size=0x100000");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->max_value_size, 1u << 20);
}

TEST(ConnParams, GoQuote) {
  EXPECT_EQ(GoQuote("a\"b\\c\n\x01\xff\xc3\xa9"), "\"a\\\"b\\\\c\\n\\x01\\xff\xc3\xa9\"");
}

}  // namespace
}  // namespace zi::tds
