// The network layer's log lines, kept behind one seam so the logger is the
// only thing this file knows about.
#pragma once

#include <string_view>

namespace zi::xnet::internal {

template <class... Args>
void LogDebugf(std::string_view format, const Args&... args) {
  (void)format;
  ((void)args, ...);
}

template <class... Args>
void LogWarnf(std::string_view format, const Args&... args) {
  (void)format;
  ((void)args, ...);
}

}  // namespace zi::xnet::internal
