// Random and mutated server bytes must never crash the token reader or the
// type codec: every malformed input ends as a returned error. Fixed seeds
// keep the runs repeatable.
#include <gtest/gtest.h>

#include <random>

#include "tds/tokens.h"
#include "tds/types.h"
#include "unit/tds/fixture.h"

namespace zi::tds {
namespace {

using testing::Bytes;
using testing::H;

// The error texts a malformed response may end with.
bool IsExpectedError(const base::Error& e) {
  const std::string& m = e.message();
  return m.starts_with("Invalid TDS stream: ") || m == "EOF" ||
         m.starts_with("unknown token type returned: ") || m == "SQL Server had internal error" ||
         m.starts_with("unexpected packet type in reply: ") ||
         m.starts_with("invalid packet size, ");
}

// Valid responses to mutate: they reach deep into the decoders.
const std::vector<Bytes>& Seeds() {
  static const std::vector<Bytes> seeds = {
      H("81 03 00 00 00 00 00 09 00 26 04 01 61 00 00 00 00 09 00 e7 ff ff 09 04 d0 00 34 01 62 00 "
        "00 00 00 00 09 00 "
        "62 10 00 00 00 01 63 00 d1 04 2a 00 00 00 fe ff ff ff ff ff ff ff 02 00 00 00 61 00 00 00 "
        "00 00 06 00 00 00 "
        "38 00 2a 00 00 00 d2 06 04 07 00 00 00 fd 10 00 c1 00 02 00 00 00 00 00 00 00"),
      H("81 02 00 00 00 00 00 09 00 6a 11 05 02 01 63 00 00 00 00 00 09 00 2b 07 01 64 00 d1 05 01 "
        "39 30 00 00 0a 00 "
        "00 00 00 00 90 40 0b 78 00 fd 00 00 c1 00 01 00 00 00 00 00 00 00"),
      H("e3 0b 00 01 03 6d 00 61 00 73 00 00 aa 14 00 d0 00 00 00 01 10 01 00 61 00 01 73 00 01 70 "
        "00 07 00 00 00 "
        "ad 0c 00 01 74 00 00 04 01 53 00 10 00 07 d0 79 05 00 00 00 fd 02 00 c1 00 00 00 00 00 00 "
        "00 00 00"),
      H("81 02 00 00 00 00 00 09 00 23 10 00 00 00 09 04 d0 00 34 01 01 00 74 00 01 74 00 00 00 00 "
        "00 09 00 f1 00 "
        "01 78 00 d1 10 00 01 02 03 04 05 06 07 08 09 0a 0b 0c 0d 0e 0f 00 00 00 00 00 00 00 00 01 "
        "00 00 00 41 ff ff "
        "ff ff ff ff ff ff fd 00 00 c1 00 00 00 00 00 00 00 00 00"),
  };
  return seeds;
}

Bytes RandomBody(std::mt19937& rng) {
  std::uniform_int_distribution<int> byte(0, 255);
  if (rng() % 3 == 0) {
    Bytes b(rng() % 200);
    for (auto& x : b) x = static_cast<uint8_t>(byte(rng));
    return b;
  }
  Bytes b = Seeds()[rng() % Seeds().size()];
  int edits = 1 + static_cast<int>(rng() % 4);
  for (int i = 0; i < edits && !b.empty(); ++i) {
    switch (rng() % 3) {
      case 0:
        b[rng() % b.size()] = static_cast<uint8_t>(byte(rng));
        break;
      case 1:
        b.resize(rng() % b.size());
        break;
      default:
        b.insert(b.begin() + static_cast<long>(rng() % b.size()), static_cast<uint8_t>(byte(rng)));
        break;
    }
  }
  return b;
}

TEST(Robustness, TokenReaderSurvivesRandomResponses) {
  std::mt19937 rng(20261214);
  int errors = 0;
  for (int iter = 0; iter < 20000; ++iter) {
    Bytes body = RandomBody(rng);
    std::vector<size_t> cuts;
    if (!body.empty() && rng() % 2 == 0) cuts.push_back(rng() % body.size());
    testing::MemoryTransport t(testing::ReplySplit(body, cuts), 1 + rng() % 64);
    Session s(&t, 4096);
    TokenProcessor tp(s);
    for (int items = 0; items < 100000; ++items) {
      auto item = tp.Next();
      if (!item) {
        ++errors;
        ASSERT_TRUE(IsExpectedError(item.error()))
            << "iteration " << iter << ": " << item.error().message();
        break;
      }
      if (!item->has_value()) break;
    }
  }
  EXPECT_GT(errors, 1000);  // the inputs really were malformed most of the time
}

TEST(Robustness, TypeCodecSurvivesRandomValues) {
  std::mt19937 rng(1214);
  std::uniform_int_distribution<int> byte(0, 255);
  const uint8_t type_ids[] = {0x1F, 0x30, 0x32, 0x34, 0x38, 0x3A, 0x3B, 0x3C, 0x3D, 0x3E, 0x7A,
                              0x7F, 0x24, 0x26, 0x37, 0x3F, 0x68, 0x6A, 0x6C, 0x6D, 0x6E, 0x6F,
                              0x28, 0x29, 0x2A, 0x2B, 0x2F, 0x27, 0x2D, 0x25, 0xA5, 0xA7, 0xAD,
                              0xAF, 0xE7, 0xEF, 0xF1, 0xF0, 0x23, 0x22, 0x63, 0x62};
  int decoded = 0;
  for (int iter = 0; iter < 50000; ++iter) {
    Bytes body = {type_ids[rng() % std::size(type_ids)]};
    size_t n = rng() % 40;
    for (size_t i = 0; i < n; ++i) body.push_back(static_cast<uint8_t>(byte(rng)));
    testing::MemoryTransport t(testing::Reply(body));
    PacketBuffer buf(&t, 4096);
    ASSERT_TRUE(buf.ReadNextPacket());
    auto ti = ReadTypeInfo(buf);
    if (!ti) {
      ASSERT_TRUE(IsExpectedError(ti.error())) << ti.error().message();
      continue;
    }
    Value v;
    auto r = ReadValue(buf, *ti, v);
    if (r) {
      ++decoded;
    } else {
      ASSERT_TRUE(IsExpectedError(r.error())) << r.error().message();
    }
  }
  EXPECT_GT(decoded, 1000);
}

}  // namespace
}  // namespace zi::tds
