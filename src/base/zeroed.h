// ZeroedArray: a fixed-size array of trivially constructible cells that
// starts all zero without being written.
//
// Structures sized by options (sketches, LRU slots) are allocated for the
// worst case but most deployments touch a small part of them. Large arrays
// are mapped as anonymous pages, which the kernel backs with memory only when
// a page is first written, so resident memory follows use instead of the
// option. Small arrays come from calloc. Clear() gives the pages back rather
// than writing zeros over them.
//
// Thread-safety: none beyond that of a plain array.
#pragma once

#include <cstddef>
#include <span>
#include <type_traits>
#include <utility>

namespace zi::base {

namespace internal {
// Arrays of at least this many bytes are mapped; smaller ones use calloc.
inline constexpr size_t kZeroedMapMin = size_t{64} << 10;
// Zero-filled storage of `bytes` bytes; throws std::bad_alloc on failure.
void* AllocateZeroed(size_t bytes);
void FreeZeroed(void* p, size_t bytes);
// Makes the storage read as zero again, releasing mapped pages.
void ClearZeroed(void* p, size_t bytes);
}  // namespace internal

template <typename T>
class ZeroedArray {
  static_assert(std::is_trivially_default_constructible_v<T> &&
                    std::is_trivially_destructible_v<T> && std::is_trivially_copyable_v<T>,
                "cells must be valid as all-zero bytes without construction");

 public:
  ZeroedArray() = default;
  explicit ZeroedArray(size_t n)
      : data_(n == 0 ? nullptr : static_cast<T*>(internal::AllocateZeroed(n * sizeof(T)))),
        size_(n) {}
  ZeroedArray(ZeroedArray&& o) noexcept
      : data_(std::exchange(o.data_, nullptr)), size_(std::exchange(o.size_, 0)) {}
  ZeroedArray& operator=(ZeroedArray&& o) noexcept {
    if (this != &o) {
      Free();
      data_ = std::exchange(o.data_, nullptr);
      size_ = std::exchange(o.size_, 0);
    }
    return *this;
  }
  ZeroedArray(const ZeroedArray&) = delete;
  ZeroedArray& operator=(const ZeroedArray&) = delete;
  ~ZeroedArray() { Free(); }

  T& operator[](size_t i) { return data_[i]; }
  const T& operator[](size_t i) const { return data_[i]; }
  T* data() { return data_; }
  const T* data() const { return data_; }
  size_t size() const { return size_; }
  std::span<T> Span() { return {data_, size_}; }
  std::span<const T> Span() const { return {data_, size_}; }

  // Every cell becomes zero again.
  void Clear() {
    if (data_ != nullptr) internal::ClearZeroed(data_, size_ * sizeof(T));
  }

 private:
  void Free() {
    if (data_ != nullptr) internal::FreeZeroed(data_, size_ * sizeof(T));
    data_ = nullptr;
    size_ = 0;
  }

  T* data_ = nullptr;
  size_t size_ = 0;
};

}  // namespace zi::base
