// The fatal log line of the start-up sequence.
#pragma once

#include <string_view>

namespace zi::config {

// Writes `text` as a FATAL log line and ends the process with exit code 1.
[[noreturn]] void FatalLine(std::string_view text);

}  // namespace zi::config
