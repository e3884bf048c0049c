#include "base/zeroed.h"

#include <sys/mman.h>

#include <cstdlib>
#include <cstring>
#include <new>

namespace zi::base::internal {

void* AllocateZeroed(size_t bytes) {
  if (bytes >= kZeroedMapMin) {
    void* p = mmap(nullptr, bytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    return p;
  }
  void* p = std::calloc(1, bytes);
  if (p == nullptr) throw std::bad_alloc();
  return p;
}

void FreeZeroed(void* p, size_t bytes) {
  if (bytes >= kZeroedMapMin) {
    munmap(p, bytes);
  } else {
    std::free(p);
  }
}

void ClearZeroed(void* p, size_t bytes) {
  // A private anonymous mapping reads as zero after MADV_DONTNEED and holds
  // no memory until written again.
  if (bytes >= kZeroedMapMin && madvise(p, bytes, MADV_DONTNEED) == 0) return;
  std::memset(p, 0, bytes);
}

}  // namespace zi::base::internal
