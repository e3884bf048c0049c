/*
 * Checks that a password inside a URL comes out as four asterisks, both when RedactedURL is called
 * on raw text and when URL::Parse quotes its input in an error. Each test walks a table of input
 * and expected text.
 */
#include "net/url.h"

#include <gtest/gtest.h>

namespace zi::net {
namespace {

TEST(RedactedURL, MasksThePasswordOnly) {
  // In "p@ss/wo?rd" the mask has to run up to the last @, so an @, slash or question mark inside
  // the password does not end it early.
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:pw@h:1/p?q=1", "http://u:****@h:1/p?q=1"},
      {"sqlserver://sa:Passw0rd%21@db:1433?app+name=TQR",
       "sqlserver://sa:****@db:1433?app+name=TQR"},
      // Malformed values are the ones that get printed: no parse needed.
      {"http://u:p@ss/wo?rd@h:x", "http://u:****@h:x"},
      {"u:secret@proxy:3128", "u:****@proxy:3128"},
      {"socks5://:secret@h", "socks5://:****@h"},
      // Nothing to hide.
      {"http://user@h/", "http://user@h/"},
      {"http://h:80/path", "http://h:80/path"},
      {"", ""},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(RedactedURL(in), want);
  }
}

TEST(URLParse, ErrorsDoNotQuoteThePassword) {
  const std::pair<std::string, std::string> cases[] = {
      {"http://u:hunter2@h:x/", "parse \"http://u:****@h:x/\": invalid port \":x\" after host"},
      {"http://u:hunter2%zz@h/", "parse \"http://u:****@h/\": net/url: invalid userinfo"},
      {"http://u%zz:hunter2@h/", "parse \"http://u%zz:****@h/\": net/url: invalid userinfo"},
      {"http://u:hunter2@h/\x01",
       "parse \"http://u:****@h/\x01\": net/url: invalid control character in URL"},
  };
  for (const auto& [in, want] : cases) {
    SCOPED_TRACE(in);
    auto u = URL::Parse(in);
    // Stops here on an unexpected success, because error() is meaningful only after a failed
    // parse.
    ASSERT_FALSE(u);
    EXPECT_EQ(u.error().message(), want);
  }
}

}  // namespace
}  // namespace zi::net
