// Fatal exits with a chosen exit code, for configuration and start-up
// failures (codes 2, 3, 4, 7, ...).
//
// Each starts a watchdog that ends the process with `code` after 5 seconds,
// so that a log write that hangs cannot keep the process alive; then writes
//   [FATAL] pid[<pid>] <text>
// (with the pid part whatever the log level, and nothing at all when the level
// is DISABLED), and exits through log::Exit.
#pragma once

#include "log/log.h"

namespace zi::log {

// The text is the values separated by single spaces, with a line end.
template <class... Args>
[[noreturn]] void FatalExitln(int code, log::First first, const Args&... rest) {
  const base::Value values[] = {base::Value(rest)..., base::Value(0)};
  log::internal::FatalExit(
      code,
      log::internal::Join(log::internal::Form::kLine, first,
                          std::span<const base::Value>(values, sizeof...(Args))),
      first.where, true);
}

// The text is printf-style.
template <class... Args>
[[noreturn]] void FatalExitf(int code, log::Format format, const Args&... args) {
  const base::Value values[] = {base::Value(args)..., base::Value(0)};
  log::internal::FatalExit(
      code, base::Sprintf(format.text, std::span<const base::Value>(values, sizeof...(Args))),
      format.where, true);
}

}  // namespace zi::log
