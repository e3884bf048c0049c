#include "base/hash.h"

#include <openssl/evp.h>

#include "base/error.h"

namespace zi::base {

namespace {

// The query identifier hashes every statement the agent sees, so the
// algorithm is fetched once and each thread reuses one context: a one-shot
// EVP_Digest looks the algorithm up under a lock and allocates a context on
// every call, which costs more than the hashing itself.
struct Md5Context {
  EVP_MD_CTX* ctx = EVP_MD_CTX_new();
  ~Md5Context() { EVP_MD_CTX_free(ctx); }
};

const EVP_MD* FetchedMd5() {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  return md;
}

}  // namespace

Md5Digest Md5(std::string_view data) {
  thread_local Md5Context c;
  Md5Digest out{};
  unsigned int len = 0;
  const EVP_MD* md = FetchedMd5();
  if (md == nullptr || c.ctx == nullptr || EVP_DigestInit_ex2(c.ctx, md, nullptr) != 1 ||
      EVP_DigestUpdate(c.ctx, data.data(), data.size()) != 1 || EVP_DigestFinal_ex(c.ctx, out.data(), &len) != 1 ||
      len != out.size()) {
    // Only a broken OpenSSL installation gets here.
    throw Fault("MD5 is not available from OpenSSL");
  }
  return out;
}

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
