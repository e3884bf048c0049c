// A small URL parser for proxy and service addresses: scheme, user
// information, host with optional port, path and query. Parsing is strict
// about the parts the network layer relies on (scheme syntax, port digits,
// percent escapes) and leaves the rest alone.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace zi::net {

struct URL {
  std::string scheme;  // lower-cased
  std::string opaque;  // text after "scheme:" when no "//" follows
  bool has_user = false;
  std::string user;  // decoded
  bool has_password = false;
  std::string password;   // decoded
  std::string host;       // "host", "host:port", "[v6]:port" as written
  std::string path;       // as written (not decoded)
  std::string raw_query;  // without "?"

  // Errors read `parse "<text>": <reason>`, for example
  // `parse "://x": missing protocol scheme`, `parse "http://h:x": invalid port ":x" after host`;
  // the text is shown as RedactedURL shows it, and a bad escape in the
  // user information reads "net/url: invalid userinfo" without quoting it.
  static base::Result<URL> Parse(std::string_view text);

  // The host without port and brackets.
  std::string Hostname() const;
  // The port text, "" when none.
  std::string Port() const;
  // path + "?" + query (path "/" when empty).
  std::string RequestURI() const;
  // The URL again, with user information (password included).
  std::string String() const;
};

// `text` with the password of its user information replaced by "****": the
// one form in which a URL or connection string is shown in a message or a
// log line. Works on text that does not parse, since a malformed value is the
// one most likely to be printed: the password runs from the first ':' after
// "scheme://" to the last '@' (an unescaped '@', '/' or '?' in a password
// stays hidden; a query holding '@' hides more than it needs to). A user name
// alone is kept.
std::string RedactedURL(std::string_view text);

// Percent-encodes `s` for a query component (space as "+", like
// application/x-www-form-urlencoded).
std::string QueryEscape(std::string_view s);
// Percent-encodes user information (user or password).
std::string UserinfoEscape(std::string_view s);

}  // namespace zi::net
