/*
 * Checks that a caught exception can be traced to the place that threw it. ThrowStack gives the
 * stack recorded at the throw, or an empty one when the calling thread has none for that fault;
 * FaultStack then falls back to the catcher's own stack under a marker line. Caught runs a
 * function and hands its exception over as a pointer that stays valid after the handler ends.
 */
#include "task/fault_stack.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

namespace zi::task {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;

// Kept out of line so each shows up as its own frame.
__attribute__((noinline, noclone)) void ThrowFromDeepInside(int n) {
  if (n > 0) throw std::runtime_error("deep fault " + std::to_string(n));
}

__attribute__((noinline, noclone)) int ReadPastTheEnd(const std::vector<int>& v, size_t i) {
  return v.at(i);  // the C++ runtime throws std::out_of_range
}

std::exception_ptr Caught(const std::function<void()>& fn) {
  try {
    fn();
  } catch (...) {
    return std::current_exception();
  }
  return nullptr;
}

TEST(FaultStack, ShowsWhereTheFaultWasRaised) {
  const std::vector<int> v{1, 2};
  struct Case {
    const char* name;
    std::function<void()> fn;
    const char* thrower;
  } cases[] = {
      {"own throw", [] { ThrowFromDeepInside(3); }, "ThrowFromDeepInside"},
      {"runtime throw", [&] { (void)ReadPastTheEnd(v, 5); }, "ReadPastTheEnd"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::exception_ptr fault = Caught(c.fn);
    ASSERT_TRUE(fault);
    EXPECT_FALSE(ThrowStack(fault).empty());
    const std::string stack = FaultStack(fault);
    EXPECT_THAT(stack, HasSubstr(c.thrower));
    EXPECT_THAT(stack, Not(StartsWith("(raised elsewhere")));
  }
}

TEST(FaultStack, OuterFaultIsStillKnownAfterFaultsHandledInsideItsCatch) {
  std::exception_ptr outer;
  try {
    ThrowFromDeepInside(1);
  } catch (...) {
    outer = std::current_exception();
    // These newer throws happen on the same thread while the outer fault is still being handled,
    // so keeping just the latest stack would lose the one asked for below.
    for (int i = 0; i < 2; ++i) {
      try {
        throw std::logic_error("handled on the way");
      } catch (const std::logic_error&) {
      }
    }
  }
  EXPECT_THAT(FaultStack(outer), HasSubstr("ThrowFromDeepInside"));
}

TEST(FaultStack, FaultFromAnotherThreadFallsBackToTheCatcher) {
  std::exception_ptr fault;
  // join() makes the write to fault visible here before it is read; the throw itself happened on
  // the thread that has now ended.
  std::thread([&] { fault = Caught([] { ThrowFromDeepInside(2); }); }).join();
  ASSERT_TRUE(fault);
  EXPECT_TRUE(ThrowStack(fault).empty());
  const std::string stack = FaultStack(fault);
  EXPECT_THAT(stack, StartsWith("(raised elsewhere; stack of the catcher)\n"));
  EXPECT_THAT(stack, HasSubstr("FaultFromAnotherThreadFallsBackToTheCatcher"));
  EXPECT_THAT(stack, Not(HasSubstr("ThrowFromDeepInside")));
}

TEST(FaultStack, NoFaultNoStack) { EXPECT_TRUE(ThrowStack(nullptr).empty()); }

}  // namespace
}  // namespace zi::task
