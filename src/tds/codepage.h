// Code pages of non-Unicode text: which code page a column's collation
// selects, and the conversion of its bytes to UTF-8.
//
// The byte tables are generated from the platform's iconv (glibc gconv) the
// first time a code page is used, once per process, and then only looked
// up: 256 entries for a single-byte page, plus 64 Ki pair entries for the
// double-byte pages 932, 936, 949 and 950. Unmapped bytes or pairs, and a
// lead byte at the very end, become U+FFFD.
//
// Thread-safety: all functions may be called from any thread.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "base/error.h"

namespace zi::tds::cp {

struct Collation {
  uint32_t LcidAndFlags = 0;
  uint8_t SortId = 0;

  bool operator==(const Collation&) const = default;
};

// The code page for a collation: by sort id first, then by the low 20 bits
// of LcidAndFlags. 0 means "none": the bytes are taken as they are.
int CodePageOf(const Collation& c);

// Appends the UTF-8 form of `bytes` in `codepage` to `out`. Code page 0
// appends the bytes unchanged; an unknown code page is treated as 1252.
// A code page whose converter is missing decodes ASCII only (the rest
// becomes U+FFFD); CheckCodePages reports it at start-up.
void AppendDecoded(int codepage, std::span<const uint8_t> bytes, std::string& out);

// The code pages collations select (437, 850, 874, 932, 936, 949, 950,
// 1250-1258).
std::span<const int> KnownCodePages();
// Those of `pages` the platform has no converter for.
std::vector<int> MissingCodePages(std::span<const int> pages = KnownCodePages());
// Checks that every known code page has a converter (tables are still built
// on first use); the error names the code pages without one:
// "no converter for code page(s) 874, 932: their non-ASCII text decodes as
// U+FFFD".
base::Result<void> CheckCodePages();

}  // namespace zi::tds::cp
