// Message builders of the login and statements: PRELOGIN, LOGIN7, the
// password transformation, PRELOGIN answers and the procedure-name test.
#include <gtest/gtest.h>

#include "base/hex.h"
#include "tds/conn.h"
#include "unit/tds/fixture.h"

namespace zi::tds {
namespace {

// The first 26 bytes are the option table, the rest the values it points at. The instance name is
// set so that its value has a visible length; the loop at the end varies only the two encryption
// switches.
TEST(LoginTest, PreloginRequest) {
  ConnectParams p;
  p.instance = "SQLEXPRESS";
  p.encrypt = true;
  std::string m = BuildPrelogin(p);
  // Five entries of type, big-endian offset and big-endian length, closed by ff, take 5 * 5 + 1 =
  // 26 bytes, so the first value starts at 0x1a. Each offset is the one before plus its length: 26
  // + 6 = 32, 32 + 1 = 33, 33 + 11 = 44, 44 + 4 = 48.
  EXPECT_EQ(base::Hex(m.substr(0, 26)),
            "00001a0006"
            "0100200001"
            "020021000b"
            "03002c0004"
            "0400300001"
            "ff");
  // The instance name goes out with its NUL, which is why the table gives it 11 bytes for 10
  // letters; the explicit length keeps that NUL in the string here.
  EXPECT_EQ(base::Hex(m.substr(26)),
            "000000000000"
            "01" +
                base::Hex(std::string("SQLEXPRESS\0", 11)) +
                "00000000"
                "00");
  struct Case {
    bool encrypt, disable;
    uint8_t want;
  };
  // When both switches are set, disabling wins: {true, true} gives 2, as {false, true} does.
  for (const Case& c :
       {Case{false, false, 0}, Case{true, false, 1}, Case{false, true, 2}, Case{true, true, 2}}) {
    p.encrypt = c.encrypt;
    p.disable_encryption = c.disable;
    // The encryption byte follows the six bytes of the first value, at 26 + 6 = 32, the 0x20 of
    // the table.
    EXPECT_EQ(uint8_t(BuildPrelogin(p)[26 + 6]), c.want);
  }
}

TEST(LoginTest, PasswordTransformation) {
  // "a" = 61 00: nibbles swapped 16 00, XOR a5: b3 a5.
  EXPECT_EQ(base::Hex(ManglePassword("a")), "b3a5");
  std::string m = ManglePassword("Passw0rd!");
  EXPECT_EQ(m.size(), 18u);
  // The needle is the start of the plain UTF-16LE password, so a transformation that left the
  // characters readable would be found.
  EXPECT_EQ(m.find(std::string("P\0a\0s\0s", 7)), std::string::npos);
}

// Little-endian. The casts to uint8_t keep a char of 0x80 or more from being sign-extended over
// the other byte.
uint16_t U16At(const std::string& s, size_t at) {
  return uint16_t(uint8_t(s[at]) | uint8_t(s[at + 1]) << 8);
}
// Low half first; the high half is widened before the shift so that its top bit does not land in
// the sign of an int.
uint32_t U32At(const std::string& s, size_t at) {
  return U16At(s, at) | uint32_t(U16At(s, at + 2)) << 16;
}

TEST(LoginTest, Login7Layout) {
  ConnectParams p;
  p.host = "db1";
  p.user = "sa";
  p.password = "pw";
  p.workstation = "ws";
  p.appname = "app";
  p.database = "shop";
  p.packet_size = 8192;
  p.type_flags = 0x20;
  std::string m = BuildLogin7(p, "");
  EXPECT_EQ(U32At(m, 0), m.size());
  EXPECT_EQ(U32At(m, 4), 0x74000004u);
  EXPECT_EQ(U32At(m, 8), 8192u);
  EXPECT_EQ(uint8_t(m[25]), 0x02);
  EXPECT_EQ(uint8_t(m[26]), 0x20);
  // (offset, length in characters) of each variable field, and its text.
  struct Field {
    // Position of the pair in the fixed part: two bytes of offset, then two of length.
    size_t at;
    std::string want;  // UTF-16LE bytes
  };
  auto u16 = [](std::string_view s) {
    std::string o;
    for (char c : s) o += std::string{c, '\0'};
    return o;
  };
  // In the order in which the values lie in the message. Empty fields are listed too, since their
  // pairs must still carry the running offset.
  const Field fields[] = {{36, u16("ws")},  {40, u16("sa")},   {44, ManglePassword("pw")},
                          {48, u16("app")}, {52, u16("db1")},  {60, ""},
                          {64, ""},         {68, u16("shop")}, {78, ""}};
  // The values start right after the 94 fixed bytes and leave no gaps: "ws" takes 94 to 98, "sa"
  // 98 to 102, and "shop" ends the message at 126.
  size_t expect_off = 94;
  for (const auto& f : fields) {
    SCOPED_TRACE(f.at);
    size_t off = U16At(m, f.at), len = U16At(m, f.at + 2);
    // The pair at 78 counts bytes, the others UTF-16 characters of two bytes each.
    size_t bytes = f.at == 78 ? len : len * 2;
    EXPECT_EQ(off, expect_off);
    EXPECT_EQ(m.substr(off, bytes), f.want);
    expect_off = off + bytes;
  }
  EXPECT_EQ(m.size(), expect_off);

  // Windows authentication: no user or password, the SSPI block, flag 0x80.
  p.user = "CORP\\alice";
  std::string w = BuildLogin7(p, "NTLMSSP-token");
  EXPECT_EQ(uint8_t(w[25]), 0x82);
  // 42 and 46 are the length halves of the user and password pairs at 40 and 44.
  EXPECT_EQ(U16At(w, 42), 0);
  EXPECT_EQ(U16At(w, 46), 0);
  EXPECT_EQ(w.substr(U16At(w, 78), U16At(w, 80)), "NTLMSSP-token");
}

TEST(LoginTest, PreloginAnswers) {
  using namespace testing;
  auto answer = [](uint8_t type, const Bytes& body) { return Packet(type, true, body); };
  // A single entry of type 1 with offset 6 and length 1: five bytes of entry and the ff make 6, so
  // the value e is the next byte.
  auto enc_body = [](uint8_t e) { return B({0x01, 0, 6, 0, 1, 0xFF, e}); };
  struct Case {
    Bytes packet;
    bool encrypt;
    std::string want;  // mode name or error
  };
  // Without a wish to encrypt, the server's answer picks the mode; with it, answers 0 and 2 become
  // errors instead of a weaker mode. The last case has an entry of type 0 only, so no encryption
  // answer is found.
  const Case cases[] = {
      {answer(0x04, enc_body(0x02)), false, "off"},
      {answer(0x04, enc_body(0x00)), false, "login"},
      {answer(0x04, enc_body(0x01)), false, "full"},
      {answer(0x04, enc_body(0x03)), true, "full"},
      {answer(0x04, enc_body(0x00)), true, "server does not support encryption"},
      {answer(0x04, enc_body(0x02)), true, "server does not support encryption"},
      {answer(0x12, enc_body(0x02)), false,
       "invalid respones, expected packet type 4, PRELOGIN RESPONSE"},
      {answer(0x04, {}), false,
       "invalid empty PRELOGIN response, it must contain at least one byte"},
      {answer(0x04, B({0x00, 0, 6, 0, 1, 0xFF, 0})), false, "encrypt negotiation failed"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    MemoryTransport t(c.packet);
    PacketBuffer buf(&t, 4096);
    ConnectParams p;
    p.encrypt = c.encrypt;
    auto r = ReadPreloginResponse(buf, p);
    // Mode and error text share one string, so one column of the table covers both outcomes.
    std::string got = !r ? r.error().message()
                         : (*r == EncryptMode::kOff         ? "off"
                            : *r == EncryptMode::kLoginOnly ? "login"
                                                            : "full");
    EXPECT_EQ(got, c.want);
  }
}

TEST(LoginTest, ProcedureNames) {
  struct Case {
    const char* text;
    bool want;
  };
  // Brackets admit a space, and ]] inside them stands for one bracket; an empty middle part is
  // allowed. Outside brackets a blank, a newline or a semicolon makes the text a statement, and a
  // single quote is refused even inside them.
  const Case cases[] = {
      {"", false},        {"sp_who", true},    {"dbo.myproc", true}, {"[dbo].[my proc]", true},
      {"[a]]b].c", true}, {"db..proc", true},  {"select 1", false},  {"exec sp_who", false},
      {"sp_who;", false}, {"sp_who\n", false}, {"[it's]", false},    {"dbo.my proc", false},
      {" sp_who", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(IsProcName(c.text), c.want);
  }
}

}  // namespace
}  // namespace zi::tds
