// Generic three-part versions ("5.15.0"), used to check that the running
// kernel is recent enough for network namespaces.
//
// All functions are pure and thread-safe.
#pragma once

#include <array>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zi::hostproc::version {

// Three numbers, each 0 to 9999.
class Generic {
 public:
  Generic() = default;
  Generic(int major, int minor, int patch) : parts_{major, minor, patch} {}

  int Major() const { return parts_[0]; }
  int Minor() const { return parts_[1]; }
  int Patch() const { return parts_[2]; }

  // "%d.%d.%d".
  std::string String() const;
  // Every part zero-padded to four digits, separated by dots: the form in
  // which versions compare as texts.
  std::string Padded() const;

 private:
  std::array<int, 3> parts_{0, 0, 0};
};

// Parses the leading run of digits and dots of `text` ("5.15.0-91-generic"
// reads as 5.15.0, "3.10" as 3.10.0). At most three parts are read; missing
// parts are 0. A part that is not a decimal number of at most 9999 gives the
// error "invalid version string '<kept text>'".
base::Result<Generic> NewGeneric(std::string_view text);

// Negative, zero or positive as a is older than, equal to or newer than b.
int Compare(const Generic& a, const Generic& b);

}  // namespace zi::hostproc::version
