#include "config/log_levels.h"

namespace zi::config {

// Interim copy of the logger's level names, until the logger is in the tree.
std::string_view LevelNameFor(int level) {
  static constexpr std::string_view kNames[] = {"DISABLED", "FATAL", "ERROR", "WARN",
                                                "INFO",     "VERBOSE", "DEBUG", "SOURCE"};
  return kNames[level];
}

}  // namespace zi::config
