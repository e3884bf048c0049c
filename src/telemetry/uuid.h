// Random identifiers for events.
#pragma once

#include <cstddef>
#include <string>

namespace zi::telemetry::uuid {

// n bytes (16 by default) from the operating system's cryptographic random
// source as lower-case hex, two characters per byte. Never fails: should the
// random source fail, the bytes it did not fill stay zero.
std::string Rand(size_t n = 16);

}  // namespace zi::telemetry::uuid
