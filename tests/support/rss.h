// Resident memory of the test process, for tests that check a structure does
// not occupy memory it has not used.
#pragma once

#include <unistd.h>

#include <cstddef>
#include <fstream>

namespace zi::testing {

// Under ThreadSanitizer every written byte also costs shadow memory, several
// times its size, so resident-memory bounds do not hold there.
#if defined(__SANITIZE_THREAD__)
inline constexpr bool kShadowMemory = true;
#elif defined(__has_feature)
#if __has_feature(thread_sanitizer)
inline constexpr bool kShadowMemory = true;
#else
inline constexpr bool kShadowMemory = false;
#endif
#else
inline constexpr bool kShadowMemory = false;
#endif

// Resident bytes now (the second field of /proc/self/statm, in pages); 0
// when it cannot be read, so callers assert a non-zero reading first.
inline size_t ResidentBytes() {
  std::ifstream f("/proc/self/statm");
  size_t size = 0;
  size_t resident = 0;
  if (!(f >> size >> resident)) return 0;
  return resident * static_cast<size_t>(sysconf(_SC_PAGESIZE));
}

}  // namespace zi::testing
