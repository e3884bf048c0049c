// Signature Version 4 request signing (AWS4-HMAC-SHA256).
//
// Sign() adds X-Amz-Date, Host, X-Amz-Security-Token (temporary credentials
// only) and Authorization to a request that is otherwise complete; the body
// must not change afterwards. The intermediate texts (canonical request,
// string to sign) are exposed so that a mismatch reported by a peer can be
// traced step by step.
#pragma once

#include <array>
#include <cstdint>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "net/http.h"

namespace zi::aws {

struct Credentials {
  std::string AccessKeyId;
  std::string SecretAccessKey;
  std::string SessionToken;  // empty for long-term keys
  std::string Source;        // where they came from, for messages ("environment", a file path)

  bool HasKeys() const { return !AccessKeyId.empty() && !SecretAccessKey.empty(); }
};

// Lower-case hex SHA-256 of `data`.
std::string Sha256Hex(std::string_view data);
// Raw HMAC-SHA256.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data);

// Percent-encodes everything but A-Z a-z 0-9 - . _ ~ (upper-case hex);
// "/" too unless `keep_slash`.
std::string UriEncode(std::string_view s, bool keep_slash);

// "20150830T123600Z" for the whole second of `t` (UTC).
std::string AmzDate(base::Time t);

struct Signature {
  std::string canonical_request;
  std::string string_to_sign;
  std::string signed_headers;  // "host;x-amz-date"
  std::string signature;       // 64 lower-case hex digits
  std::string authorization;   // the Authorization header value
};

// Computes the signature of `request` as it stands, using the X-Amz-Date
// header it already carries and signing every header it has except those
// that proxies and the transport may change (Authorization, User-Agent,
// Content-Length, Connection, Expect, Accept-Encoding). A request without a
// Host header is signed with the URL's host (the port only when it is not
// the scheme's default). Errors: a URL that does not parse, no X-Amz-Date.
base::Result<Signature> ComputeSignature(const net::HttpRequest& request, const Credentials& creds,
                                         std::string_view region, std::string_view service);

// Stamps `request` with the date of `now`, the Host header, the session
// token when there is one, and the Authorization header.
base::Result<void> Sign(net::HttpRequest& request, const Credentials& creds,
                        std::string_view region, std::string_view service, base::Time now);

}  // namespace zi::aws
