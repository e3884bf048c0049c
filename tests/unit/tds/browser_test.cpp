#include "tds/browser.h"

#include <gtest/gtest.h>

#include "unit/tds/loopback.h"

namespace zi::tds {
namespace {

using namespace std::chrono_literals;

std::vector<uint8_t> Resp(const std::string& text, uint8_t type = 0x05) {
  std::vector<uint8_t> d;
  d.reserve(3 + text.size());
  d.push_back(type);
  d.push_back(static_cast<uint8_t>(text.size()));
  d.push_back(static_cast<uint8_t>(text.size() >> 8));
  for (char c : text) d.push_back(static_cast<uint8_t>(c));
  return d;
}

TEST(Browser, ParsesInstanceRecords) {
  auto got = ParseBrowserResponse(
      Resp("ServerName;H;InstanceName;SQLEXPRESS;IsClustered;No;Version;15.0.2000.5;tcp;1433;;"
           "ServerName;H;InstanceName;inst2;tcp;1500;np;\\\\H\\pipe\\sql;;"));
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got["SQLEXPRESS"]["tcp"], "1433");
  EXPECT_EQ(got["SQLEXPRESS"]["Version"], "15.0.2000.5");
  EXPECT_EQ(got["INST2"]["InstanceName"], "inst2");
  EXPECT_EQ(got["INST2"]["tcp"], "1500");
}

TEST(Browser, EdgeCases) {
  struct Case {
    const char* name;
    std::vector<uint8_t> datagram;
    size_t instances;
  } cases[] = {
      {"three bytes only", {0x05, 0x00, 0x00}, 0},
      {"not SVR_RESP", Resp("InstanceName;A;tcp;1;;", 0x04), 0},
      {"no final separators", Resp("InstanceName;A;tcp;1"), 1},
      {"empty record ends the list", Resp("InstanceName;A;;;InstanceName;B;;"), 1},
      {"odd token count", Resp("InstanceName;A;tcp"), 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ParseBrowserResponse(c.datagram).size(), c.instances);
  }
}

TEST(Browser, QueriesOverUdp) {
  std::string seen;
  testing::UdpResponder responder([&](const std::string& req) {
    seen = req;
    auto r = Resp("ServerName;H;InstanceName;SQLEXPRESS;tcp;1499;;");
    return std::string(r.begin(), r.end());
  });
  SocketDialer dialer(0s);
  auto got = QueryBrowser(Context{}.WithTimeout(10s), dialer, "127.0.0.1", responder.port());
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(seen, "\x03");
  EXPECT_EQ((*got)["SQLEXPRESS"]["tcp"], "1499");
}

TEST(Browser, SilentHostTimesOut) {
  testing::UdpResponder responder([](const std::string&) { return std::string(); });
  SocketDialer dialer(0s);
  auto got = QueryBrowser(Context{}.WithTimeout(50ms), dialer, "127.0.0.1", responder.port());
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().kind(), base::ErrorKind::kTimeout);
  EXPECT_EQ(responder.requests(), 1);
}

}  // namespace
}  // namespace zi::tds
