// The normaliser reads every statement the server shows us. Invariants: no
// crash or sanitizer report, the digest is never longer than the input, and
// a second call on the same input gives the same digest, verb and tags.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "digest/mssql.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  std::string a = input;
  std::string b = input;
  std::string comments_a, comments_b;
  auto ra = zi::digest::Digest(a, zi::digest::DefaultSettings(), {}, &comments_a);
  auto rb = zi::digest::Digest(b, zi::digest::DefaultSettings(), {}, &comments_b);
  // Say which invariant broke: CI shows little more than the last lines.
  if (ra.digest.size() > input.size()) {
    std::fprintf(stderr, "digest of %zu bytes is longer than the %zu-byte input\n",
                 ra.digest.size(), input.size());
    std::abort();
  }
  if (ra.digest != rb.digest || ra.verb != rb.verb || ra.tags != rb.tags ||
      ra.truncated != rb.truncated || comments_a != comments_b) {
    std::fprintf(stderr,
                 "second call differs: digest %d verb %d tags %d truncated %d comments %d\n",
                 ra.digest != rb.digest, ra.verb != rb.verb, ra.tags != rb.tags,
                 ra.truncated != rb.truncated, comments_a != comments_b);
    std::abort();
  }
  return 0;
}
