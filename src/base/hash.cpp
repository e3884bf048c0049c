#include "base/hash.h"

#include <openssl/md5.h>

#include "base/error.h"

namespace zi::base {

// The query identifier hashes every statement the agent sees, and digests
// are short: through EVP each call pays a provider dispatch and a context
// allocation, which cost as much as hashing the text. The direct MD5
// functions hash on the stack with the same assembler block routine.
// OpenSSL 3 marks them deprecated but keeps them in every standard build.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
Md5Digest Md5(std::string_view data) {
  MD5_CTX ctx;
  Md5Digest out{};
  if (MD5_Init(&ctx) != 1 || MD5_Update(&ctx, data.data(), data.size()) != 1 ||
      MD5_Final(out.data(), &ctx) != 1) {
    // Only a broken OpenSSL installation gets here.
    throw Fault("MD5 is not available from OpenSSL");
  }
  return out;
}
#pragma GCC diagnostic pop

uint32_t BigEndian32(const Md5Digest& d) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) v = (v << 8) | d[i];
  return v;
}

uint64_t BigEndian64(const Md5Digest& d) {
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | d[i];
  return v;
}

uint64_t QueryId(std::string_view digest_text) { return BigEndian64(Md5(digest_text)); }

namespace {

struct Crc64Table {
  uint64_t t[256];
  constexpr Crc64Table() : t{} {
    constexpr uint64_t kPoly = 0xC96C5795D7870F42ULL;  // ECMA-182, reflected
    for (uint64_t i = 0; i < 256; ++i) {
      uint64_t c = i;
      for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPoly : c >> 1;
      t[i] = c;
    }
  }
};
constexpr Crc64Table kCrc64Table;

}  // namespace

uint64_t Crc64Update(uint64_t crc, std::string_view data) {
  crc = ~crc;
  for (unsigned char b : data) crc = kCrc64Table.t[(crc ^ b) & 0xff] ^ (crc >> 8);
  return ~crc;
}

uint64_t Crc64(std::string_view data) { return Crc64Update(0, data); }

}  // namespace zi::base
