// Names of log levels for usage texts.
#pragma once

#include <string_view>

namespace zi::config {

// The name of log level `level` (0 DISABLED ... 6 DEBUG).
std::string_view LevelNameFor(int level);

}  // namespace zi::config
