#include "config/fatal.h"

#include <unistd.h>

#include <cstdio>
#include <ctime>
#include <string>

#include "config/exit.h"

namespace zi::config {

// Interim form of the logger's FATAL line on standard error, until the
// process-wide logger is in the tree.
void FatalLine(std::string_view text) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
  localtime_r(&now, &tm);
  char date[32];
  std::strftime(date, sizeof date, "%Y/%m/%d %H:%M:%S", &tm);
  std::string line = std::string(date) + " [FATAL] pid[" + std::to_string(::getpid()) + "] " + std::string(text);
  if (line.empty() || line.back() != '\n') line.push_back('\n');
  std::fwrite(line.data(), 1, line.size(), stderr);
  ProcessExit(1);
}

}  // namespace zi::config
