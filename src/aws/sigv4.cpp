/*
 * Signs HTTP requests with AWS Signature Version 4. Sign replaces the headers that depend on time
 * and credentials, then ComputeSignature reduces the request to a canonical text, hashes it into a
 * string to sign, and signs that with a key derived from the secret, day, region and service. The
 * server rebuilds the same text from what it receives, so the helpers for paths, queries, headers
 * and host must normalise exactly as the standard demands; one differing byte makes the signature
 * invalid. Headers must be in place before the signature is computed, and Authorization is added
 * last.
 */
#include "aws/sigv4.h"

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <algorithm>
#include <ctime>
#include <map>
#include <utility>
#include <vector>

#include "base/hex.h"

namespace zi::aws {

namespace {

constexpr std::string_view kAlgorithm = "AWS4-HMAC-SHA256";

// Changes ASCII letters only and does not depend on the locale, so header names compare the same
// on every system.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Returns -1 for a character that is not a hex digit, which PercentDecode uses to recognise a
// malformed escape.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// Decodes %XX escapes; a malformed escape stays as written, so that it is
// encoded (as "%25..") rather than dropped.
std::string PercentDecode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    // Both digits must lie inside the text, so a "%" at the end, as in "100%", is copied as it
    // stands and later encoded to "100%25".
    if (s[i] == '%' && i + 2 < s.size()) {
      int hi = HexValue(s[i + 1]);
      int lo = HexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

// Trims both ends and folds every run of spaces and tabs into one space.
std::string CanonicalHeaderValue(std::string_view v) {
  std::string out;
  bool pending_space = false;
  for (char c : v) {
    if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
      // Whitespace is only remembered here and written when another character follows. Leading
      // runs are dropped because `out` is still empty, trailing ones because nothing follows: "  a
      // \t b " becomes "a b".
      pending_space = !out.empty();
      continue;
    }
    if (pending_space) out.push_back(' ');
    pending_space = false;
    out.push_back(c);
  }
  return out;
}

// Authorization cannot be signed because it carries the signature itself; the others may be set or
// changed by the transport or a proxy after signing. The name must already be in lower case.
bool Unsigned(std::string_view lower_name) {
  static constexpr std::string_view kSkip[] = {"authorization", "user-agent", "content-length",
                                               "connection",    "expect",     "accept-encoding"};
  return std::find(std::begin(kSkip), std::end(kSkip), lower_name) != std::end(kSkip);
}

// Decodes and re-encodes each part so that differently escaped spellings give one form, then
// sorts: "b=2&a=1&a" becomes "a=&a=1&b=2". A key without "=" still gets one, and a "+" is taken
// literally and encoded as "%2B", not read as a space.
std::string CanonicalQuery(std::string_view raw) {
  std::vector<std::pair<std::string, std::string>> pairs;
  size_t start = 0;
  // The bound is inclusive so that an empty query or a trailing "&" ends in an empty item, which
  // is skipped; after the last item, start is one past the size and the loop stops.
  while (start <= raw.size()) {
    size_t amp = raw.find('&', start);
    if (amp == std::string_view::npos) amp = raw.size();
    std::string_view item = raw.substr(start, amp - start);
    start = amp + 1;
    if (item.empty()) continue;
    size_t eq = item.find('=');
    std::string_view key = item.substr(0, eq);
    std::string_view value =
        eq == std::string_view::npos ? std::string_view() : item.substr(eq + 1);
    pairs.emplace_back(UriEncode(PercentDecode(key), false),
                       UriEncode(PercentDecode(value), false));
  }
  // Sorting has to follow encoding, since the standard orders the encoded names; equal names are
  // then ordered by value.
  std::sort(pairs.begin(), pairs.end());
  std::string out;
  for (const auto& [k, v] : pairs) {
    if (!out.empty()) out.push_back('&');
    out += k;
    out.push_back('=');
    out += v;
  }
  return out;
}

// Each segment is encoded on its own, so an escaped "/" inside a segment
// stays escaped instead of turning into a separator.
std::string CanonicalPath(std::string_view raw) {
  // An empty path is requested as "/", so it has to be signed as "/".
  if (raw.empty()) return "/";
  std::string out;
  size_t start = 0;
  for (;;) {
    size_t slash = raw.find('/', start);
    std::string_view seg =
        raw.substr(start, slash == std::string_view::npos ? raw.npos : slash - start);
    // Decoding first avoids encoding an escape twice: in "/a%2Fb/c" the middle segment becomes
    // "a/b" and is written back as "a%2Fb".
    out += UriEncode(PercentDecode(seg), false);
    if (slash == std::string_view::npos) break;
    out.push_back('/');
    start = slash + 1;
  }
  return out;
}

// Must give the same text as the Host header on the wire. Default ports are left out, so https
// with port 443 gives the bare name while port 8443 is appended; an IPv6 address gets its brackets
// back so that its colons are not mistaken for a port.
std::string SigningHost(const net::URL& url) {
  const std::string port = url.Port();
  std::string host = Lower(url.Hostname());
  if (host.find(':') != std::string::npos) host = "[" + host + "]";
  if (port.empty() || (url.scheme == "http" && port == "80") ||
      (url.scheme == "https" && port == "443")) {
    return host;
  }
  return host + ":" + port;
}

// Passes raw digest bytes on as an HMAC key. The view does not own them, so the array must outlive
// its use.
std::string_view AsView(const std::array<uint8_t, 32>& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}

}  // namespace

std::string Sha256Hex(std::string_view data) {
  unsigned char md[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  // A failure here comes from the crypto library and not from the input, so it is thrown instead
  // of being returned as a Result.
  if (EVP_Digest(data.data(), data.size(), md, &len, EVP_sha256(), nullptr) != 1) {
    throw base::Fault("SHA-256 failed");
  }
  return base::Hex(std::string_view(reinterpret_cast<const char*>(md), len));
}

// Returns the raw 32 bytes, not hex, because each step of the key derivation takes the previous
// digest as its key.
std::array<uint8_t, 32> HmacSha256(std::string_view key, std::string_view data) {
  std::array<uint8_t, 32> out{};
  unsigned int len = 0;
  if (HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
           reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(),
           &len) == nullptr ||
      len != out.size()) {
    throw base::Fault("HMAC-SHA256 failed");
  }
  return out;
}

std::string UriEncode(std::string_view s, bool keep_slash) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(s.size());
  // The loop variable is unsigned so that bytes from 0x80 up index the hex table correctly: 0xE9
  // gives 14 and 9, written "%E9". A signed char could give a negative index.
  for (unsigned char c : s) {
    const bool unreserved = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') ||
                            (c >= '0' && c <= '9') || c == '-' || c == '.' || c == '_' || c == '~';
    if (unreserved || (keep_slash && c == '/')) {
      out.push_back(static_cast<char>(c));
    } else {
      out.push_back('%');
      out.push_back(kHex[c >> 4]);
      out.push_back(kHex[c & 15]);
    }
  }
  return out;
}

// Formats UTC in the basic ISO 8601 form of 16 characters, whose first 8 are the day that
// ComputeSignature cuts out for the scope.
std::string AmzDate(base::Time t) {
  const auto secs = std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count();
  const std::time_t tt = static_cast<std::time_t>(secs);
  std::tm tm{};
  // gmtime_r fills a local struct, so threads signing at the same time do not share a buffer as
  // they would with gmtime.
  gmtime_r(&tt, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// Leaves the request unchanged and takes the time from its X-Amz-Date header instead of a clock,
// so the same request and credentials give the same signature.
base::Result<Signature> ComputeSignature(const net::HttpRequest& request, const Credentials& creds,
                                         std::string_view region, std::string_view service) {
  auto url = net::URL::Parse(request.url);
  if (!url) return std::unexpected(url.error());

  std::map<std::string, std::string> headers;  // lower-case name -> canonical value(s)
  for (const auto& h : request.headers) {
    std::string name = Lower(h.name);
    if (Unsigned(name)) continue;
    // Repeated headers are joined in request order: two values "a" and "b" are signed as "a,b".
    auto [it, fresh] = headers.try_emplace(name, CanonicalHeaderValue(h.value));
    if (!fresh) it->second += "," + CanonicalHeaderValue(h.value);
  }
  if (!headers.contains("host")) headers["host"] = SigningHost(*url);
  auto date = headers.find("x-amz-date");
  // At least 8 characters are needed for the day taken below.
  if (date == headers.end() || date->second.size() < 8) {
    return base::Fail("cannot sign request to " + request.url + ": no X-Amz-Date header",
                      base::ErrorKind::kInvalidArgument);
  }

  Signature sig;
  std::string canonical_headers;
  // The map iterates in sorted name order, as the standard requires, and one loop builds both
  // texts so that the header block and the list of signed names agree.
  for (const auto& [name, value] : headers) {
    canonical_headers += name + ":" + value + "\n";
    if (!sig.signed_headers.empty()) sig.signed_headers.push_back(';');
    sig.signed_headers += name;
  }

  // The header block already ends in a newline, so the one added after it makes the blank line the
  // format requires. A missing body is hashed as empty text.
  sig.canonical_request = request.method + "\n" + CanonicalPath(url->path) + "\n" +
                          CanonicalQuery(url->raw_query) + "\n" + canonical_headers + "\n" +
                          sig.signed_headers + "\n" + Sha256Hex(request.body.value_or(""));

  const std::string amz_date = date->second;
  const std::string day = amz_date.substr(0, 8);
  const std::string scope =
      day + "/" + std::string(region) + "/" + std::string(service) + "/aws4_request";
  sig.string_to_sign = std::string(kAlgorithm) + "\n" + amz_date + "\n" + scope + "\n" +
                       Sha256Hex(sig.canonical_request);

  // The order of day, region, service and terminator is fixed and must match the scope above,
  // because the server derives its key from the scope it is sent.
  auto k_date = HmacSha256("AWS4" + creds.SecretAccessKey, day);
  auto k_region = HmacSha256(AsView(k_date), region);
  auto k_service = HmacSha256(AsView(k_region), service);
  auto k_signing = HmacSha256(AsView(k_service), "aws4_request");
  sig.signature = base::Hex(AsView(HmacSha256(AsView(k_signing), sig.string_to_sign)));
  sig.authorization = std::string(kAlgorithm) + " Credential=" + creds.AccessKeyId + "/" + scope +
                      ", SignedHeaders=" + sig.signed_headers + ", Signature=" + sig.signature;
  return sig;
}

// Can be called again on the same request, for example before a retry, since old signing headers
// are removed first. A URL that does not parse is reported before any header is touched.
base::Result<void> Sign(net::HttpRequest& request, const Credentials& creds,
                        std::string_view region, std::string_view service, base::Time now) {
  auto url = net::URL::Parse(request.url);
  if (!url) return std::unexpected(url.error());
  // Compares against a lower-cased header name, so the names passed in must be lower case. Without
  // the removal, a second X-Amz-Date would be joined to the first and spoil the signed date.
  auto drop = [&](std::string_view name) {
    std::erase_if(request.headers, [&](const net::Header& h) { return Lower(h.name) == name; });
  };
  drop("authorization");
  drop("x-amz-date");
  drop("x-amz-security-token");
  drop("host");
  request.headers.push_back({"Host", SigningHost(*url)});
  request.headers.push_back({"X-Amz-Date", AmzDate(now)});
  // Temporary credentials need their token in the request; it is added before the computation so
  // that the signature covers it.
  if (!creds.SessionToken.empty())
    request.headers.push_back({"X-Amz-Security-Token", creds.SessionToken});
  auto sig = ComputeSignature(request, creds, region, service);
  if (!sig) return std::unexpected(sig.error());
  request.headers.push_back({"Authorization", sig->authorization});
  return {};
}

}  // namespace zi::aws
