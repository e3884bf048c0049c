// A set sketch of byte strings: set::Sketch keyed by the CRC-64/XZ of the
// bytes (ECMA-182 polynomial, reflected, initial value and final xor all
// ones). Same answers, counters and memory as set::Sketch.
//
// Thread-safety: none; each sketch belongs to one task.
#pragma once

#include <cstdint>
#include <string_view>

#include "sketch/set.h"

namespace zi::sketch::setbyte {

class Sketch {
 public:
  explicit Sketch(set::Sketch s) : s_(std::move(s)) {}
  // set::kNew, set::kUnknown or set::kPresent.
  int Update(std::string_view bytes);
  const set::Sketch& Set() const { return s_; }

 private:
  set::Sketch s_;
};

// Raises base::Fault "NewSketch unsupported size" like set::NewSketch.
Sketch NewSketch(int64_t capacity);

}  // namespace zi::sketch::setbyte
