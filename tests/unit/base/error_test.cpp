#include "base/error.h"

#include <gtest/gtest.h>

#include <functional>
#include <stdexcept>
#include <string>

namespace zi::base {
namespace {

// Whatever a task throws, the log line and the check-in state get a text.
TEST(FaultTextTest, EveryKindOfThrow) {
  struct Case {
    std::string what;
    std::function<void()> raise;
    std::string want;
  } cases[] = {
      {"fault", [] { throw Fault("impossible state"); }, "impossible state"},
      {"standard exception", [] { throw std::runtime_error("odd"); }, "odd"},
      {"not an exception", [] { throw 42; }, "unknown fault"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    std::exception_ptr caught;
    try {
      c.raise();
    } catch (...) {
      caught = std::current_exception();
    }
    ASSERT_TRUE(caught);
    EXPECT_EQ(FaultText(caught), c.want);
  }
}

}  // namespace
}  // namespace zi::base
