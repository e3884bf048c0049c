#include "digest/mssql.h"

#include <gtest/gtest.h>

#include <string_view>

namespace zi::digest {
namespace {

TEST(StripParameterDeclaration, Table) {
  struct Case {
    std::string_view text;
    std::string_view want;
  };
  const Case cases[] = {
      {"(@P1 int,@P2 nvarchar(10))SELECT * FROM t WHERE a = @P1", "SELECT * FROM t WHERE a = @P1"},
      {"(@p1 int)UPDATE t SET a = @p1", "UPDATE t SET a = @p1"},
      // The declaration never closes: the text stays whole.
      {"(@P1 int", "(@P1 int"},
      {"(@P1 decimal(10,2)", "(@P1 decimal(10,2)"},
      // Only a text longer than 5 bytes that begins with "(@" has one.
      {"(@a)x", "(@a)x"},
      {"(@a)xy", "xy"},
      {"SELECT (@a)", "SELECT (@a)"},
      {" (@p1 int)SELECT 1", " (@p1 int)SELECT 1"},
      {"(SELECT 1)", "(SELECT 1)"},
      {"", ""},
      // Cut after the first group only; later parentheses stay.
      {"(@p1 int)(SELECT 1)", "(SELECT 1)"},
      {"(@p1 int)", ""},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(StripParameterDeclaration(c.text), c.want) << c.text;
  }
}

}  // namespace
}  // namespace zi::digest
