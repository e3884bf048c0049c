#include "aws/sigv4.h"

#include <gtest/gtest.h>

#include <chrono>

namespace zi::aws {
namespace {

// The credentials, scope and date of AWS's published Signature Version 4
// test suite.
const Credentials kSuiteCreds{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "",
                              "test"};
constexpr const char* kScope =
    "AWS4-HMAC-SHA256 Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request, ";
constexpr const char* kEmptyHash =
    "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855";
constexpr const char* kSuiteToken =
    "AQoDYXdzEPT//////////"
    "wEXAMPLEtc764bNrC9SAPBSM22wDOk4x4HIZ8j4FZTwdQWLWsKWHGBuFqwAeMicRXmxfpSPfIeoIYRqTflfKD8YU"
    "uwthAx7mSEI/qkPpKPi/"
    "kMcGdQrmGdeehM4IC1NtBmUpp2wUE8phUZampKsburEDy0KPkyQDYwT7WZ0wq5VSXDvp75YU9HFvlRd8Tx6q6fE8"
    "YQcHNVXAkiY9q6d+xo0rKwT38xVqr7ZD0u0iPPkUL64lIZbqBAz+"
    "scqKmlzm8FDrypNC9Yjc8fPOLn9FX9KSYvKTr4rvx3iSIlTJabIQwj2ICC"
    "R/oLxBA==";

struct Vector {
  const char* name;
  net::HttpRequest request;
  const char* canonical_request;  // nullptr: not checked
  const char* authorization;
};

TEST(SigV4, PublishedTestSuiteVectors) {
  const net::Header host{"Host", "example.amazonaws.com"};
  const net::Header date{"X-Amz-Date", "20150830T123600Z"};
  const Vector vectors[] = {
      {"get-vanilla",
       {"GET", "https://example.amazonaws.com/", {host, date}, std::nullopt},
       "GET\n/\n\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\nhost;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "SignedHeaders=host;x-amz-date, "
       "Signature=5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case",
       {"GET",
        "https://example.amazonaws.com/?Param2=value2&Param1=value1",
        {host, date},
        std::nullopt},
       "GET\n/"
       "\nParam1=value1&Param2=value2\nhost:example.amazonaws.com\nx-amz-date:20150830T123600Z\n\n"
       "host;x-amz-date\ne3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "SignedHeaders=host;x-amz-date, "
       "Signature=b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"get-header-value-trim",
       {"GET",
        "https://example.amazonaws.com/",
        {host, {"My-Header1", " value1"}, {"My-Header2", " \"a   b   c\""}, date},
        std::nullopt},
       "GET\n/\n\nhost:example.amazonaws.com\nmy-header1:value1\nmy-header2:\"a b c\"\n"
       "x-amz-date:20150830T123600Z\n\nhost;my-header1;my-header2;x-amz-date\n"
       "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855",
       "SignedHeaders=host;my-header1;my-header2;x-amz-date, "
       "Signature=acc3ed3afb60bb290fc8d2dd0098b9911fcaa05412b367055dee359757a9c736"},
      {"post-vanilla",
       {"POST", "https://example.amazonaws.com/", {host, date}, std::nullopt},
       nullptr,
       "SignedHeaders=host;x-amz-date, "
       "Signature=5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded",
       {"POST",
        "https://example.amazonaws.com/",
        {{"Content-Type", "application/x-www-form-urlencoded"}, host, date},
        "Param1=value1"},
       nullptr,
       "SignedHeaders=content-type;host;x-amz-date, "
       "Signature=ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-sts-header-before",
       {"POST",
        "https://example.amazonaws.com/",
        {host, date, {"X-Amz-Security-Token", kSuiteToken}},
        std::nullopt},
       nullptr,
       "SignedHeaders=host;x-amz-date;x-amz-security-token, "
       "Signature=85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead"},
  };
  for (const auto& v : vectors) {
    SCOPED_TRACE(v.name);
    auto sig = ComputeSignature(v.request, kSuiteCreds, "us-east-1", "service");
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    EXPECT_EQ(sig->authorization, std::string(kScope) + v.authorization);
    if (v.canonical_request != nullptr) {
      EXPECT_EQ(sig->canonical_request, v.canonical_request);
    }
  }
}

TEST(SigV4, StringToSignOfGetVanilla) {
  net::HttpRequest req{"GET",
                       "https://example.amazonaws.com/",
                       {{"Host", "example.amazonaws.com"}, {"X-Amz-Date", "20150830T123600Z"}},
                       std::nullopt};
  auto sig = ComputeSignature(req, kSuiteCreds, "us-east-1", "service");
  ASSERT_TRUE(sig.has_value());
  EXPECT_EQ(sig->string_to_sign,
            "AWS4-HMAC-SHA256\n20150830T123600Z\n20150830/us-east-1/service/aws4_request\n"
            "bb579772317eb040ac9ed261061d46c1f17a8133879d6129b6e1c25292927e63");
  EXPECT_EQ(Sha256Hex(""), kEmptyHash);
}

// Sign() stamps the request itself; signing the post-sts-header-before
// request from scratch must give the published Authorization.
TEST(SigV4, SignStampsDateHostTokenAndAuthorization) {
  Credentials creds = kSuiteCreds;
  creds.SessionToken = kSuiteToken;
  net::HttpRequest req{
      "POST", "https://example.amazonaws.com/", {{"Authorization", "stale"}}, std::nullopt};
  const base::Time when = std::chrono::sys_days(std::chrono::year(2015) / 8 / 30) +
                          std::chrono::hours(12) + std::chrono::minutes(36) +
                          std::chrono::milliseconds(900);
  ASSERT_TRUE(Sign(req, creds, "us-east-1", "service", when).has_value());
  EXPECT_EQ(net::HeaderValue(req.headers, "X-Amz-Date"), "20150830T123600Z");
  EXPECT_EQ(net::HeaderValue(req.headers, "Host"), "example.amazonaws.com");
  EXPECT_EQ(net::HeaderValue(req.headers, "X-Amz-Security-Token"), kSuiteToken);
  EXPECT_EQ(net::HeaderValue(req.headers, "Authorization"),
            std::string(kScope) +
                "SignedHeaders=host;x-amz-date;x-amz-security-token, "
                "Signature=85d96828115b5dc0cfc3bd16ad9e210dd772bbebba041836c64533a82be05ead");
  int authorizations = 0;
  for (const auto& h : req.headers) authorizations += h.name == "Authorization";
  EXPECT_EQ(authorizations, 1);
}

TEST(SigV4, SigningHostKeepsOnlyNonDefaultPorts) {
  struct Case {
    const char* url;
    const char* host;
  };
  const Case cases[] = {
      {"http://127.0.0.1:8080/", "127.0.0.1:8080"},
      {"https://ssm.eu-west-1.amazonaws.com:443/", "ssm.eu-west-1.amazonaws.com"},
      {"http://Example.COM:80/", "example.com"},
      {"http://[::1]:9000/", "[::1]:9000"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    net::HttpRequest req{"POST", c.url, {}, "{}"};
    ASSERT_TRUE(Sign(req, kSuiteCreds, "us-east-1", "ssm", base::Time{}).has_value());
    EXPECT_EQ(net::HeaderValue(req.headers, "Host"), c.host);
  }
}

TEST(SigV4, QueryAndPathEncoding) {
  struct Case {
    const char* url;
    const char* path;
    const char* query;
  };
  const Case cases[] = {
      {"https://h/?b=2&a=1&a=0", "/", "a=0&a=1&b=2"},
      {"https://h/?Key=a%20b&k=x+y", "/", "Key=a%20b&k=x%2By"},
      {"https://h/a%2Fb/c d", "/a%2Fb/c%20d", ""},
      {"https://h/?empty&=v&&x=%zz", "/", "=v&empty=&x=%25zz"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    net::HttpRequest req{"GET", c.url, {{"X-Amz-Date", "20150830T123600Z"}}, std::nullopt};
    auto sig = ComputeSignature(req, kSuiteCreds, "us-east-1", "service");
    ASSERT_TRUE(sig.has_value()) << sig.error().message();
    EXPECT_TRUE(
        sig->canonical_request.starts_with(std::string("GET\n") + c.path + "\n" + c.query + "\n"))
        << sig->canonical_request;
  }
}

TEST(SigV4, MissingDateIsAnError) {
  net::HttpRequest req{"GET", "https://example.amazonaws.com/", {}, std::nullopt};
  auto sig = ComputeSignature(req, kSuiteCreds, "us-east-1", "service");
  ASSERT_FALSE(sig.has_value());
  EXPECT_EQ(sig.error().message(),
            "cannot sign request to https://example.amazonaws.com/: no X-Amz-Date header");
}

}  // namespace
}  // namespace zi::aws
