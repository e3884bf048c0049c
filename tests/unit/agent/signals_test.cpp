#include "agent/signals.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <thread>

#include "base/chan.h"
#include "base/error.h"
#include "base/signal.h"

namespace zi::agent::signals {
namespace {

TEST(Signals, Names) {
  EXPECT_STREQ(SignalName(SIGHUP), "hangup");
  EXPECT_STREQ(SignalName(SIGINT), "interrupt");
  EXPECT_STREQ(SignalName(SIGTERM), "terminated");
}

// The module is process-wide, so its whole life is one test.
TEST(SignalsConcurrency, SelfInterruptQueuesOneSignalAtATime) {
  BlockStandardSignals();
  EXPECT_FALSE(SelfInterrupt()) << "no queue registered yet";

  // Static: the signal task outlives this test.
  static base::Chan<int> received(8);
  static base::Signal release;
  std::thread([&] {
    HandleStandardSignals([](int sig) {
      received.Send(sig);
      release.Wait();  // busy with the first signal
    });
  }).detach();
  // Wait until the queue exists.
  while (!SelfInterrupt()) std::this_thread::yield();
  EXPECT_EQ(received.Recv(), SIGINT);
  // The handler is busy: one request fits in the queue, the next does not.
  EXPECT_TRUE(SelfInterrupt());
  EXPECT_FALSE(SelfInterrupt());
  try {
    HandleStandardSignals([](int) {});
    ADD_FAILURE() << "second call accepted";
  } catch (const base::Fault& f) {
    EXPECT_STREQ(f.what(), "HandleStandardSignals called twice");
  }
  release.Fire();
  EXPECT_EQ(received.Recv(), SIGINT);
}

}  // namespace
}  // namespace zi::agent::signals
