/*
 * Takes the exception being handled from the runtime, so it must run inside the handler, and on
 * the throwing thread if FaultStack is to find the throw's own stack.
 */
#include "task/catch_panic.h"

#include <exception>
#include <source_location>
#include <string>

#include "base/exit_codes.h"
#include "log/log.h"
#include "task/fault_stack.h"

namespace zi::task {

void CatchPanic() {
  std::exception_ptr fault = std::current_exception();
  if (!fault) return;
  const std::string stack = FaultStack(fault);
  const std::string text = base::Sprint({"PANIC: ", base::FaultText(fault), " ", stack});
  log::internal::FatalExit(base::kExitPanic, text, std::source_location::current(), true);
}

}  // namespace zi::task
