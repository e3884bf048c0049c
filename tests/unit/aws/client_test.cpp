/*
 * Checks how failed AWS calls are turned into errors: the detail read from an error response in
 * its several forms, and the text of errors when no response arrives at all. The calls go to
 * loopback addresses, so they run without AWS.
 */
#include "aws/client.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

namespace zi::aws {
namespace {

// The code is cut down to its bare name: the part before '#' goes in JSON, and the part from ':'
// on goes in the header. Fields that a response doesn't carry come back empty; a body such as
// "oops" is not taken as the message.
TEST(ParseErrorDetail, JsonXmlAndHeaderForms) {
  struct Case {
    const char* name;
    net::HttpResponse response;
    ErrorDetail want;
  };
  const Case cases[] = {
      {"json with a qualified type",
       {400,
        "400 Bad Request",
        "HTTP/1.1",
        {{"X-Amzn-RequestId", "r-1"}},
        R"({"__type":"com.amazonaws.ssm#ParameterNotFound","message":"gone"})"},
       {"ParameterNotFound", "gone", "r-1"}},
      {"json with code and Message",
       {403, "", "", {}, R"({"code":"AccessDenied","Message":"no"})"},
       {"AccessDenied", "no", ""}},
      {"query protocol xml",
       {400,
        "",
        "",
        {},
        "<ErrorResponse><Error><Type>Sender</Type><Code>Throttling</Code><Message>Rate "
        "exceeded</Message>"
        "</Error><RequestId>x-9</RequestId></ErrorResponse>"},
       {"Throttling", "Rate exceeded", "x-9"}},
      {"only the error-type header",
       {500, "", "", {{"X-Amzn-ErrorType", "InternalFailure:http://internal.amazon.com/"}}, "oops"},
       {"InternalFailure", "", ""}},
      {"nothing to go on", {502, "", "", {}, ""}, {"", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ErrorDetail d = ParseErrorDetail(c.response);
    EXPECT_EQ(d.code, c.want.code);
    EXPECT_EQ(d.message, c.want.message);
    EXPECT_EQ(d.request_id, c.want.request_id);
  }
}

// A loopback port with nothing listening.
int ClosedPort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  // The zeroed port lets the kernel pick a free one, which getsockname then writes back into the
  // struct.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

TEST(Client, TransportAndEndpointErrorsNameTheCall) {
  const Service svc{"SSM", "ssm", "ssm"};
  struct Case {
    const char* name;
    std::string endpoint;
    std::string prefix;
  };
  // The first prefix stops before the port, which differs from run to run. In the second, "x" is
  // no port number, so the URL fails to parse and nothing is sent.
  const Case cases[] = {
      {"nothing listening", "http://127.0.0.1:" + std::to_string(ClosedPort()),
       "SSM GetParametersByPath: Post \"http://127.0.0.1:"},
      {"endpoint that is not a URL", "http://127.0.0.1:x",
       "SSM GetParametersByPath: parse \"http://127.0.0.1:x/\""},
  };
  base::FakeClock clock;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Config cfg;
    cfg.Region = "us-east-1";
    cfg.Creds = {"AK", "SK", "", "test"};
    cfg.EndpointOverrides[""] = c.endpoint;
    Client client(cfg, EnvironmentHttpClient(), clock);
    auto r = client.CallJson(svc, "AmazonSSM", "GetParametersByPath", nlohmann::json::object());
    ASSERT_FALSE(r.has_value());
    EXPECT_TRUE(r.error().message().starts_with(c.prefix)) << r.error().message();
    // The code is left empty because it would come from a service's answer.
    EXPECT_EQ(r.error().code(), "");
  }
}

}  // namespace
}  // namespace zi::aws
