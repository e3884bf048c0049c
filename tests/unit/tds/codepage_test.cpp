#include "tds/codepage.h"

#include <gtest/gtest.h>

namespace zi::tds::cp {
namespace {

TEST(CodePage, BySortIdThenLcid) {
  struct Case {
    uint32_t lcid;
    uint8_t sort;
    int want;
  } cases[] = {
      {1049, 52, 1252},
      {0, 30, 437},
      {0, 34, 437},
      {0, 44, 850},
      {0, 61, 850},
      {0, 183, 1252},
      {0, 217, 1252},
      {0, 80, 1250},
      {0, 96, 1250},
      {0, 104, 1251},
      {0, 121, 1253},
      {0, 124, 1253},
      {0, 130, 1254},
      {0, 137, 1255},
      {0, 145, 1256},
      {0, 160, 1257},
      {0, 200, 932},
      {0, 201, 949},
      {0, 202, 950},
      {0, 203, 936},
      {0, 206, 874},
      {1049, 0, 1251},
      {1041, 0, 932},
      {66577, 0, 932},
      {2052, 0, 936},
      {1042, 0, 949},
      {1028, 0, 950},
      {1054, 0, 874},
      {1025, 0, 1256},
      {1029, 0, 1250},
      {1032, 0, 1253},
      {1037, 0, 1255},
      {1055, 0, 1254},
      {1061, 0, 1257},
      {1066, 0, 1258},
      {1081, 0, 0},
      {1033, 0, 1252},
      {0, 0, 1252},
      // flags above the low 20 bits are ignored
      {0x00F00000 | 1049, 0, 1251},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.lcid << "/" << int(c.sort));
    EXPECT_EQ(CodePageOf(Collation{c.lcid, c.sort}), c.want);
  }
}

std::string Decode(int cp, std::initializer_list<uint8_t> bytes) {
  std::vector<uint8_t> b(bytes);
  std::string out;
  AppendDecoded(cp, b, out);
  return out;
}

TEST(CodePage, EveryListedPageDecodes) {
  struct Case {
    int cp;
    std::initializer_list<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {437,
       {0x80, 0x41},
       "\xC3\x87"
       "A"},                                // Ç
      {850, {0x9B}, "\xC3\xB8"},            // ø
      {874, {0xA1}, "\xE0\xB8\x81"},        // ก
      {932, {0x82, 0xA0}, "\xE3\x81\x82"},  // あ
      {932, {0xB1}, "\xEF\xBD\xB1"},        // half-width ｱ (single byte)
      {936, {0xC4, 0xE3}, "\xE4\xBD\xA0"},  // 你
      {949, {0xB0, 0xA1}, "\xEA\xB0\x80"},  // 가
      {950, {0xA4, 0x40}, "\xE4\xB8\x80"},  // 一
      {1250, {0x8A}, "\xC5\xA0"},           // Š
      {1251, {0xC0}, "\xD0\x90"},           // А
      {1252, {0x80}, "\xE2\x82\xAC"},       // €
      {1253, {0xE1}, "\xCE\xB1"},           // α
      {1254, {0xD0}, "\xC4\x9E"},           // Ğ
      {1255, {0xE0}, "\xD7\x90"},           // א
      {1256, {0xC7}, "\xD8\xA7"},           // ا
      {1257, {0xC0}, "\xC4\x84"},           // Ą
      {1258,
       {0xC3, 0x61},
       "\xC4\x82"
       "a"},                                // Ă then a
      {1252, {0x81}, "\xEF\xBF\xBD"},       // unmapped byte
      {932, {0x82}, "\xEF\xBF\xBD"},        // lead byte at the very end
      {932, {0x82, 0x20}, "\xEF\xBF\xBD"},  // unmapped pair
      {932,
       {0x61, 0x62, 0x82, 0x60, 0x63, 0x64},
       "ab\xEF\xBC\xA1"
       "cd"},  // a trail byte below 0x80 between ASCII runs (Ａ)
      {1252,
       {0x61, 0x62, 0x80, 0x63},
       "ab\xE2\x82\xAC"
       "c"},
      {0,
       {0xC0, 0x41},
       "\xC0"
       "A"},  // no code page: bytes as they are
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(Decode(c.cp, c.bytes), c.want);
  }
}

TEST(CodePage, MissingConvertersAreReported) {
  // This system carries every page collations select.
  EXPECT_TRUE(MissingCodePages().empty());
  EXPECT_TRUE(CheckCodePages());
  EXPECT_EQ(KnownCodePages().size(), 16u);
  const int pages[] = {1252, 99991, 874, 99992};
  EXPECT_EQ(MissingCodePages(pages), (std::vector<int>{99991, 99992}));
}

// Bytes where the Windows tables differ from other tables of the same
// name (IBM874, Shift_JIS, GB2312, EUC-KR, Big5) decode as Windows does.
TEST(CodePage, WindowsTables) {
  struct Case {
    int cp;
    std::initializer_list<uint8_t> bytes;
    const char* want;
  } cases[] = {
      {874, {0x80}, "\xE2\x82\xAC"},        // U+20AC, absent from IBM874
      {874, {0x85}, "\xE2\x80\xA6"},        // U+2026
      {874, {0x91}, "\xE2\x80\x98"},        // U+2018
      {932, {0x5C}, "\\"},                  // not U+00A5
      {932, {0x81, 0x60}, "\xEF\xBD\x9E"},  // U+FF5E, not U+301C
      {932, {0x87, 0x40}, "\xE2\x91\xA0"},  // NEC row 13: U+2460
      {936, {0x80}, "\xE2\x82\xAC"},        // U+20AC
      {949, {0x81, 0x41}, "\xEA\xB0\x82"},  // UHC extension: U+AC02
      {950, {0xA1, 0x45}, "\xE2\x80\xA7"},  // U+2027
      {1252, {0x80}, "\xE2\x82\xAC"},       // U+20AC
      {1255, {0xE0}, "\xD7\x90"},           // U+05D0
      {1258, {0xC3}, "\xC4\x82"},           // U+0102
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cp);
    EXPECT_EQ(Decode(c.cp, c.bytes), c.want);
  }
}

}  // namespace
}  // namespace zi::tds::cp
