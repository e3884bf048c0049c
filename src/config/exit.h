// How the registry ends the process after an informational option.
#pragma once

namespace zi::config {

// Flushes standard output and the log, then ends the process with `code`.
[[noreturn]] void ProcessExit(int code);

}  // namespace zi::config
