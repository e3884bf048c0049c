#include "hostproc/version.h"

#include <cstdio>

namespace zi::hostproc::version {

std::string Generic::String() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%d.%d.%d", parts_[0], parts_[1], parts_[2]);
  return buf;
}

std::string Generic::Padded() const {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d.%04d.%04d", parts_[0], parts_[1], parts_[2]);
  return buf;
}

base::Result<Generic> NewGeneric(std::string_view text) {
  size_t end = 0;
  while (end < text.size() && ((text[end] >= '0' && text[end] <= '9') || text[end] == '.')) ++end;
  const std::string_view kept = text.substr(0, end);
  auto invalid = [&] {
    return base::Fail("invalid version string '" + std::string(kept) + "'",
                      base::ErrorKind::kInvalidArgument);
  };

  std::array<int, 3> parts{0, 0, 0};
  size_t start = 0;
  for (int i = 0; i < 3; ++i) {
    size_t dot = kept.find('.', start);
    std::string_view part =
        kept.substr(start, dot == std::string_view::npos ? kept.npos : dot - start);
    // Digits only, and at most four of them after any leading zeros.
    if (part.empty()) return invalid();
    int value = 0;
    for (char c : part) {
      value = value * 10 + (c - '0');
      if (value > 9999) return invalid();
    }
    parts[static_cast<size_t>(i)] = value;
    if (dot == std::string_view::npos) break;
    start = dot + 1;
  }
  return Generic(parts[0], parts[1], parts[2]);
}

int Compare(const Generic& a, const Generic& b) { return a.Padded().compare(b.Padded()); }

}  // namespace zi::hostproc::version
