// Core signal handling: SIGHUP, SIGINT and SIGTERM, and the agent's own
// requests for an orderly stop, all arrive on one queue of capacity 1 and
// are handed to one handler on one task.
//
// Signals are delivered only to a dedicated thread (sigwait), never to a
// random thread: BlockStandardSignals must run in main before any other
// thread exists, so that every thread inherits the blocked mask.
//
// Thread-safety: SelfInterrupt may be called from any task. One module mutex
// guards the creation of the queue and every self-interrupt (a leaf).
#pragma once

#include <functional>

namespace zi::agent::signals {

// Blocks SIGHUP, SIGINT and SIGTERM in the calling thread (and in every
// thread it creates afterwards).
void BlockStandardSignals();

// Registers the signal queue, starts the thread that waits for the signals
// and calls `handler(signal)` on the calling task for every signal taken
// from the queue, for ever. A signal arriving while one is waiting in the
// queue is dropped. A second call is the base::Fault
// "HandleStandardSignals called twice".
[[noreturn]] void HandleStandardSignals(const std::function<void(int)>& handler);

// Puts SIGINT into the queue without blocking. False when no queue is
// registered or a signal is already waiting.
bool SelfInterrupt();

// "hangup", "interrupt", "terminated"; otherwise "signal <n>".
const char* SignalName(int signal);

}  // namespace zi::agent::signals
