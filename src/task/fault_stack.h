// Where a fault was raised. The fault catchers (the fault-tolerant runner,
// the panic catcher, the shutdown's cleanup) run after the stack of the
// throwing code has unwound, so their own stack only shows the catcher. To
// show where the fault happened, every C++ throw records the throwing
// thread's stack (the return addresses only; symbols are looked up when a
// catcher asks), keyed by the thrown object, in a short per-thread history.
//
// Thread-safety: the history is per thread; a catcher finds the stack of a
// fault thrown on its own thread, which is where the catchers run. A fault
// carried to another thread (an exception_ptr handed over) is not found
// there, and FaultStack falls back to the caller's stack.
#pragma once

#include <exception>
#include <string>
#include <vector>

namespace zi::task {

// The return addresses of the stack `fault` was thrown from, innermost
// first (the throwing function first); empty when the throw is not in this
// thread's recent history.
std::vector<void*> ThrowStack(const std::exception_ptr& fault);

// The stack `fault` was thrown from, one line per frame, innermost first
// (log::logerr::StackText). When it is not known: the calling thread's
// stack, after the line "(raised elsewhere; stack of the catcher)".
std::string FaultStack(const std::exception_ptr& fault);

}  // namespace zi::task
