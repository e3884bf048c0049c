/*
 * Checks MaskSecrets against a table of texts and secret lists. The whole result is compared, so a
 * secret left in and harmless text lost both fail.
 */
#include "agent/tool/check.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// A secret also hides in its percent-encoded form: `p@ss/w` masks `p%40ss%2Fw`. A secret ending in
// asterisks is replaced whole, so `ab****` leaves one mask.
TEST(MaskSecretsTest, HidesEveryFormOfEverySecret) {
  const struct {
    const char* name;
    std::string text;
    std::vector<std::string> secrets;
    std::string want;
  } cases[] = {
      {"plain, twice", "pw=Hunter2 again Hunter2", {"Hunter2"}, "pw=**** again ****"},
      {"URL-escaped",
       "parse \"sqlserver://u:p%40ss%2Fw@h\": bad",
       {"p@ss/w"},
       "parse \"sqlserver://u:****@h\": bad"},
      {"several secrets",
       "token tok-1 and pass s3cret",
       {"tok-1", "s3cret"},
       "token **** and pass ****"},
      {"a secret that contains the mask", "x ab**** y", {"ab****"}, "x **** y"},
      {"empty secrets are ignored", "nothing to hide", {"", ""}, "nothing to hide"},
      {"absent secret",
       "Login failed for user 'kxmon'.",
       {"Demo-Passw0rd!"},
       "Login failed for user 'kxmon'."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(zi::agent::check::MaskSecrets(c.text, c.secrets), c.want);
  }
}

}  // namespace
