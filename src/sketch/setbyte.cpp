/*
 * Different strings with equal checksums count as one key, since only the CRC-64 reaches the set.
 */
#include "sketch/setbyte.h"

#include "base/hash.h"

namespace zi::sketch::setbyte {

int Sketch::Update(std::string_view bytes) { return s_.Update(base::Crc64(bytes)); }

Sketch NewSketch(int64_t capacity) { return Sketch(set::NewSketch(capacity)); }

}  // namespace zi::sketch::setbyte
