#include "base/hash.h"

#include <gtest/gtest.h>

#include "base/hex.h"

namespace zi::base {
namespace {

TEST(Md5, Rfc1321TestSuite) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "d41d8cd98f00b204e9800998ecf8427e"},
      {"a", "0cc175b9c0f1b6a831c399e269772661"},
      {"abc", "900150983cd24fb0d6963f7d28e17f72"},
      {"message digest", "f96b697d7cb7938d525a2f31aaf161d0"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "57edf4a22be3c955ac49da2e2107b67a"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(Hex(Md5(c.in)), c.want);
  }
}

TEST(QueryId, FirstEightDigestBytesBigEndian) {
  // MD5("abc") = 90 01 50 98 3c d2 4f b0 ...
  EXPECT_EQ(QueryId("abc"), 0x900150983cd24fb0ULL);
  EXPECT_EQ(Hex64(QueryId("abc")), "900150983cd24fb0");
  EXPECT_EQ(BigEndian32(Md5("abc")), 0x90015098u);
}

TEST(Crc64, XzCheckValues) {
  EXPECT_EQ(Crc64(""), 0u);
  EXPECT_EQ(Crc64("123456789"), 0x995DC9BBDF1939FAULL);
  EXPECT_EQ(Crc64Update(Crc64("1234"), "56789"), Crc64("123456789"));
}

TEST(Hex, LowerCaseTwoPerByte) {
  EXPECT_EQ(Hex(std::string_view("\x00\x0f\xa0\xff", 4)), "000fa0ff");
  EXPECT_EQ(Hex(std::string_view()), "");
  EXPECT_EQ(Hex64(0), "0000000000000000");
  EXPECT_EQ(Hex64(0xdeadbeefULL), "00000000deadbeef");
}

}  // namespace
}  // namespace zi::base
