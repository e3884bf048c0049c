/*
 * Checks the text forms of listening addresses. ParseBindings reads a plain address list or
 * NAMESPACE@(list) into a Bindings with its addresses in canonical form, String and BindList write
 * it back, and Contains compares two such values. ParseKernelAddress turns the hex form of Linux's
 * /proc/net/tcp into the same address:port text. The tests are tables of inputs and expected
 * results and share no state.
 */
#include "hostproc/bindings.h"

#include <gtest/gtest.h>

namespace zi::hostproc {
namespace {

TEST(ParseBindingsTest, Table) {
  struct Case {
    const char* text;
    bool ok;
    const char* ns;
    std::vector<std::string> bind;
    const char* string;  // the text form
  };
  const Case cases[] = {
      {"10.0.0.5:1433", true, "", {"10.0.0.5:1433"}, "10.0.0.5:1433"},
      {"HN=0123456789ab@(10.0.0.5:1433,10.0.0.6:1433)",
       true,
       "HN=0123456789ab",
       {"10.0.0.5:1433", "10.0.0.6:1433"},
       "HN=0123456789ab@(10.0.0.5:1433,10.0.0.6:1433)"},
      {"LX=db1@([::1]:1433)", true, "LX=db1", {"[::1]:1433"}, "LX=db1@([::1]:1433)"},
      // Canonical forms: mapped IPv4, the IPv6 wildcard, shortest IPv6.
      {"::ffff:10.0.0.1:1433,0:1434",
       true,
       "",
       {"10.0.0.1:1433", "[::]:1434"},
       "10.0.0.1:1433,[::]:1434"},
      {"[fe80:0:0:0:0:0:0:1]:1433", true, "", {"[fe80::1]:1433"}, "[fe80::1]:1433"},
      {"HN=x@10.0.0.5:1433", false, "", {}, ""},   // no parentheses
      {"dbhost:1433", false, "", {}, ""},          // names are not resolved
      {"@(10.0.0.5:1433)", false, "", {}, ""},     // empty namespace
      {"HN=x@()", false, "", {}, ""},              // empty address list
      {"HN=x@(10.0.0.5:1433", false, "", {}, ""},  // no closing parenthesis
      {"HN=x@(1.2.3.4:1)@(5.6.7.8:2)", false, "", {}, ""},
      {"10.0.0.5:1433,", false, "", {}, ""},  // empty entry
      {"10.0.0.5", false, "", {}, ""},        // no port
      {"10.0.0.5:70000", false, "", {}, ""},
      {"", false, "", {}, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto b = ParseBindings(c.text);
    // Stops the test on a mismatch, because the checks below dereference b.
    ASSERT_EQ(b.has_value(), c.ok);
    if (!c.ok) continue;
    EXPECT_EQ(b->ns, c.ns);
    EXPECT_EQ(b->bind, c.bind);
    EXPECT_EQ(b->String(), c.string);
    // The text form reads back as the same bindings.
    EXPECT_EQ(ParseBindings(b->String()), b);
  }
}

TEST(ParseBindingsTest, BindListLeavesOutTheNamespace) {
  auto b = ParseBindings("HN=0123456789ab@(10.0.0.5:1433,[::1]:1433)");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->BindList(), "10.0.0.5:1433,[::1]:1433");
}

TEST(ContainsTest, Table) {
  struct Case {
    const char* have;  // nullptr: absent
    const char* want;
    bool contains;
  };
  const Case cases[] = {
      {nullptr, nullptr, true},
      {nullptr, "HN=0123456789ab@(10.0.0.5:1433)", false},
      {"HN=0123456789ab@(10.0.0.5:1433)", nullptr, false},
      {"HN=0123456789ab@(10.0.0.5:1433)", "HN=0123456789ab@(10.0.0.5:1433)", true},
      {"HN=0123456789ab@(10.0.0.5:1433)", "HN=ffffffffffff@(10.0.0.5:1433)", false},
      {"HN=0123456789ab@(10.0.0.5:1433)", "10.0.0.5:1433", false},
      // Same number of addresses: same order required.
      {"HN=0123456789ab@(10.0.0.5:1433,10.0.0.6:1433)",
       "HN=0123456789ab@(10.0.0.6:1433,10.0.0.5:1433)", false},
      // More addresses than wanted: any order.
      {"HN=0123456789ab@(10.0.0.7:1433,10.0.0.6:1433,10.0.0.5:1433)",
       "HN=0123456789ab@(10.0.0.5:1433,10.0.0.6:1433)", true},
      {"HN=0123456789ab@(10.0.0.7:1433,10.0.0.6:1433)", "HN=0123456789ab@(10.0.0.5:1433)", false},
      {"HN=0123456789ab@(10.0.0.5:1433)", "HN=0123456789ab@(10.0.0.5:1433,10.0.0.6:1433)", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.have ? c.have : "none") + " ⊇ " + (c.want ? c.want : "none"));
    std::optional<Bindings> have, want;
    if (c.have) {
      have = ParseBindings(c.have);
      // A sample that failed to parse would leave have empty and pass for an absent one, so the
      // test stops here.
      ASSERT_TRUE(have);
    }
    if (c.want) {
      want = ParseBindings(c.want);
      ASSERT_TRUE(want);
    }
    EXPECT_EQ(Contains(have, want), c.contains);
  }
}

TEST(KernelAddressTest, Table) {
  struct Case {
    const char* text;
    const char* want;  // "" when it must not parse
  };
  const Case cases[] = {
      {"0100007F:0599", "127.0.0.1:1433"},
      {"0500000A:0599", "10.0.0.5:1433"},
      {"00000000:1F90", "0.0.0.0:8080"},
      {"0100007f:ffff", "127.0.0.1:65535"},
      {"00000000000000000000000000000000:0599", "[::]:1433"},
      {"00000000000000000000000001000000:0599", "[::1]:1433"},
      // An IPv4-mapped address of a dual-stack socket reads as IPv4.
      {"0000000000000000FFFF00000100007F:0599", "127.0.0.1:1433"},
      // fe80::1234:5678: each 32-bit word is stored byte-reversed.
      {"000080FE000000000000000078563412:0599", "[fe80::1234:5678]:1433"},
      {"0100007F", ""},
      {"0100007F:", ""},
      {"0100007F:10000", ""},  // more than 16 bits
      {"0100007:0599", ""},    // 7 digits
      {"0100007G:0599", ""},
      {"0100007F:05G9", ""},
      {"0000000000000000000000000100000:0599", ""},  // 31 digits
      {"0100007F:0599:01", ""},
      {"", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseKernelAddress(c.text);
    // An empty want marks input that must be refused, and the error message must quote that input.
    if (*c.want == '\0') {
      ASSERT_FALSE(got) << *got;
      EXPECT_NE(got.error().message().find(c.text), std::string::npos) << got.error().message();
    } else {
      ASSERT_TRUE(got) << got.error().message();
      EXPECT_EQ(*got, c.want);
    }
  }
}

}  // namespace
}  // namespace zi::hostproc
