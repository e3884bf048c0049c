// The digest normaliser against its frozen reference copy, in one process
// so that both see the same machine load: each pass over a corpus is timed
// in CPU time, alternating the two, and the best pass of each counts.
// "With id" adds the query identifier: the current MD5 path against the
// EVP path the reference was measured with.
//
//   digest_speedup CORPUS.sql [PASSES]    (default 30 passes)
#include <openssl/evp.h>
#include <time.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include "base/hash.h"
#include "digest/digest.h"
#include "digest/mssql.h"
#include "digest_reference/reference.h"

namespace {

volatile uint64_t g_sink;

double CpuSeconds() {
  timespec t;
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The query identifier as it was computed before: OpenSSL's EVP interface
// with one reused context.
uint64_t EvpQueryId(std::string_view d) {
  static EVP_MD* md = EVP_MD_fetch(nullptr, "MD5", nullptr);
  struct Ctx {
    EVP_MD_CTX* ctx = EVP_MD_CTX_new();
    ~Ctx() { EVP_MD_CTX_free(ctx); }
  };
  thread_local Ctx c;
  std::array<uint8_t, 16> out{};
  unsigned int len = 0;
  if (md == nullptr || EVP_DigestInit_ex2(c.ctx, md, nullptr) != 1 || EVP_DigestUpdate(c.ctx, d.data(), d.size()) != 1 ||
      EVP_DigestFinal_ex(c.ctx, out.data(), &len) != 1) {
    std::fprintf(stderr, "MD5 is not available from OpenSSL\n");
    std::exit(2);
  }
  uint64_t v = 0;
  for (int i = 0; i < 8; ++i) v = (v << 8) | out[i];
  return v;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: digest_speedup CORPUS.sql [PASSES]\n");
    return 2;
  }
  const int passes = argc > 2 ? std::atoi(argv[2]) : 30;
  std::vector<std::string> stmts;
  std::ifstream in(argv[1]);
  std::string line;
  size_t bytes = 0;
  while (std::getline(in, line)) {
    bytes += line.size();
    stmts.push_back(line);
  }
  if (stmts.empty()) {
    std::fprintf(stderr, "no statements in %s\n", argv[1]);
    return 2;
  }
  const uint32_t flags = zi::mssql::digestFlags.load();
  std::string buf;
  buf.reserve(1 << 16);
  uint64_t sink = 0;
  std::array<double, 4> best;
  best.fill(1e30);
  for (int p = 0; p < passes; ++p) {
    for (int m = 0; m < 4; ++m) {
      const double t0 = CpuSeconds();
      for (const auto& s : stmts) {
        buf.assign(s);
        switch (m) {
          case 0: sink += zi::digest::reference::Digest(buf, flags).digest.size(); break;
          case 1: sink += zi::digest::Digest(buf, flags).digest.size(); break;
          case 2: sink += EvpQueryId(zi::digest::reference::Digest(buf, flags).digest); break;
          default: sink += zi::base::QueryId(zi::digest::Digest(buf, flags).digest); break;
        }
      }
      best[m] = std::min(best[m], CpuSeconds() - t0);
    }
  }
  const double mb = static_cast<double>(bytes) / 1e6;
  std::printf("%s: %zu statements, %.1f MB, best of %d passes (MB per CPU second)\n", argv[1], stmts.size(), mb, passes);
  std::printf("  digest only:    reference %7.1f   current %7.1f   %.2fx\n", mb / best[0], mb / best[1], best[0] / best[1]);
  std::printf("  digest + id:    reference %7.1f   current %7.1f   %.2fx\n", mb / best[2], mb / best[3], best[2] / best[3]);
  g_sink = sink;  // keeps the work observable
  return 0;
}
