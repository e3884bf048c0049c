// The last-resort exit of the entry routine.
#pragma once

namespace zi::task {

// Call from a catch(...) block on the way out of the entry routine. When a
// fault is being handled: starts a watchdog that ends the process with
// kExitPanic after 5 seconds, writes the FATAL line "PANIC: <fault> <stack>",
// the stack being where the fault was raised (task/fault_stack.h)
// (nothing when the log level is DISABLED) and exits with kExitPanic.
// Without a fault it returns.
void CatchPanic();

}  // namespace zi::task
