// NTLM: MD4 (RFC 1320) and DES vectors, the MS-NLMP 4.2 example values,
// message layouts, and CHALLENGE parsing of hostile input.
#include "tds/ntlm.h"

#include <gtest/gtest.h>

#include <random>

#include "base/hex.h"

namespace zi::tds::ntlm {
namespace {

// Takes any byte container with data() and size(), such as the arrays the hash functions return.
std::string H(const auto& bytes) {
  return base::Hex(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}
// Two digits give one byte, "0c" becoming 12. The loop condition drops an odd last digit and copes
// with empty text.
std::string Unhex(std::string_view h) {
  std::string out;
  for (size_t i = 0; i + 1 < h.size(); i += 2)
    out.push_back(char(std::stoi(std::string(h.substr(i, 2)), nullptr, 16)));
  return out;
}

// The empty text is hashed from padding alone. The last input has 80 characters, more than one
// 64-byte block, so it also checks that state is carried from block to block.
TEST(NtlmTest, Md4Vectors) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", "31d6cfe0d16ae931b73c59d7e0c089c0"},
      {"a", "bde52cb31de33e46245e05fbdbd6fb24"},
      {"abc", "a448017aaf21d8525fc10ae87aa6729d"},
      {"message digest", "d9130a8164549fe818874806e1c7014b"},
      {"12345678901234567890123456789012345678901234567890123456789012345678901234567890",
       "e33b4ddc9c38f2199c3e7b164fcc0536"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(H(Md4(c.in)), c.want);
  }
}

// A DES key byte holds seven key bits and a parity bit in the lowest place. Dropping that bit from
// 13 34 57 leaves 0001001 0011010 0101011, which packs to 12 69 and so on: eight bytes become
// seven.
TEST(NtlmTest, DesVector) {
  // The textbook DES example: key 133457799bbcdff1 (here without its parity
  // bits), plaintext 0123456789abcdef, ciphertext 85e813540f0ab405.
  const uint8_t key7[7] = {0x12, 0x69, 0x5b, 0xc9, 0xb7, 0xb7, 0xf8};
  const uint8_t block[8] = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  EXPECT_EQ(H(DesEncrypt7(key7, block)), "85e813540f0ab405");
  // The LM hash uses the same cipher: each 7-byte half of the uppercased, padded password is a
  // key, giving two blocks of 8 bytes.
  EXPECT_EQ(H(LmOwfV1("Password")), "e50ad92fe673450930a80f8c0a5b027b");
}

// MS-NLMP 4.2: user "User", domain "Domain", password "Password", server
// challenge 0123456789abcdef, client challenge aaaaaaaaaaaaaaaa.
TEST(NtlmTest, NlmpExampleValues) {
  // One challenge serves all three parts; only its flags, and later the target information, change
  // and thereby select the form of the response.
  Challenge ch;
  ch.server_challenge = {0x01, 0x23, 0x45, 0x67, 0x89, 0xab, 0xcd, 0xef};
  std::array<uint8_t, 8> cc;
  // A fixed client challenge makes the responses repeatable, so they can be compared with
  // published values.
  cc.fill(0xaa);
  EXPECT_EQ(H(NtOwfV1("Password")), "a46ecfd7d3e5be03630ec990b6f5164d");
  EXPECT_EQ(H(NtOwfV2("Password", "User", "Domain")), "0cf446880e611facb7821b2f543912ed");

  ch.flags = 0;  // classic LM/NT responses (4.2.2)
  auto v1 = ComputeResponses(ch, "User", "Domain", "Password", cc, 0);
  EXPECT_EQ(base::Hex(v1.nt), "67c43011f30298a2ad35ece64f16331c44bdbed927841f94");
  EXPECT_EQ(base::Hex(v1.lm), "98def7b87f88aa5dafe2df779688a172def11c7d5ccdef13");

  ch.flags = kFlagExtendedSessionSecurity;  // NTLM2 session response (4.2.3)
  auto ess = ComputeResponses(ch, "User", "Domain", "Password", cc, 0);
  // In this form the LM field carries no hash: it is the client challenge, filled up with zeros to
  // 24 bytes.
  EXPECT_EQ(base::Hex(ess.lm), "aaaaaaaaaaaaaaaa00000000000000000000000000000000");
  EXPECT_EQ(base::Hex(ess.nt), "7537f803ae367128ca458204bde7caf81e97ed2683267232");

  // NTLMv2 (4.2.4): time 0 and the example's target information.
  ch.flags = kFlagExtendedSessionSecurity | kFlagTargetInfo;
  ch.target_info =
      Unhex("02000c0044006f006d00610069006e0001000c0053006500720076006500720000000000");
  auto v2 = ComputeResponses(ch, "User", "Domain", "Password", cc, 0);
  // The last eight bytes are the client challenge in clear, behind a 16-byte proof.
  EXPECT_EQ(base::Hex(v2.lm), "86c35097ac9cec102554764a57cccc19aaaaaaaaaaaaaaaa");
  EXPECT_EQ(base::Hex(v2.nt.substr(0, 16)), "68cd0ab851e51c96aabc927bebef6a1c");
  // Proof, 28 fixed bytes, the 36 bytes of target information and 4 closing bytes: 84 in all.
  EXPECT_EQ(v2.nt.size(), 16 + 28 + ch.target_info.size() + 4);
}

TEST(NtlmTest, MessageLayouts) {
  std::string neg = NegotiateMessage("CORP", "WS1");
  // Each name has its length twice, then its offset, all little-endian: "CORP" has 4 bytes at 0x28
  // = 40, right after the fixed part, and "WS1" has 3 at 0x2c = 44.
  EXPECT_EQ(base::Hex(neg.substr(0, 40)),
            "4e544c4d5353500001000000"
            "01b20800"
            "04000400"
            "28000000"
            "03000300"
            "2c000000"
            "0000000000000000");
  EXPECT_EQ(neg.substr(40), "CORPWS1");

  Challenge ch;
  // Four different bytes, so the check at byte 60 shows both that the server's flags are sent back
  // and that they are little-endian.
  ch.flags = 0x00088201;
  Responses r{std::string(24, 'L'), std::string(24, 'N')};
  std::string auth = AuthenticateMessage(ch, r, "D", "u", "w");
  // 88 fixed bytes, two responses of 24, and one UTF-16 character each for domain, user and
  // workstation: 142. The offsets below follow from it: 0x58 = 88, 0x70 = 112, 0x8e = 142.
  ASSERT_EQ(auth.size(), 88u + 24 + 24 + 2 + 2 + 2);
  EXPECT_EQ(base::Hex(auth.substr(8, 4)), "03000000");
  EXPECT_EQ(base::Hex(auth.substr(12, 8)), "1800180058000000");  // LM at 88
  EXPECT_EQ(base::Hex(auth.substr(20, 8)), "1800180070000000");  // NT at 112
  EXPECT_EQ(base::Hex(auth.substr(52, 8)), "000000008e000000");  // empty key at the end (142)
  EXPECT_EQ(base::Hex(auth.substr(60, 4)), "01820800");
  // The names follow the two responses, 48 bytes past the fixed part, in the order domain, user,
  // workstation.
  EXPECT_EQ(auth.substr(88 + 48), std::string("D\0u\0w\0", 6));
}

// Builds a CHALLENGE with an empty target name: 8 bytes of signature, 4 of type, 8 of name, 4 of
// flags, 8 of challenge, 8 of zeros and 8 describing ti. That is 48, the offset written for ti.
std::string ChallengeBytes(uint32_t flags, const std::string& ti) {
  std::string m("NTLMSSP\0", 8);
  auto u32 = [&](uint32_t v) {
    for (int i = 0; i < 4; ++i) m.push_back(char(v >> (8 * i)));
  };
  u32(2);
  m += std::string(8, '\0');  // target name
  u32(flags);
  m += "\x01\x23\x45\x67\x89\xab\xcd\xef";
  m += std::string(8, '\0');
  // Length and maximum length, low byte first. The high bytes are fixed at 0, so ti must stay
  // below 256 bytes.
  m.push_back(char(ti.size()));
  m.push_back(0);
  m.push_back(char(ti.size()));
  m.push_back(0);
  u32(48);
  m += ti;
  return m;
}

TEST(NtlmTest, ParseChallenge) {
  auto ok = ParseChallenge(ChallengeBytes(kFlagTargetInfo | 1, "abcd"));
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->target_info, "abcd");
  EXPECT_EQ(ok->server_challenge[7], 0xef);
  // Each input breaks one rule: nothing at all, a signature without its NUL, a wrong type, a wrong
  // first letter. The last keeps 50 of 52 bytes, so only two of the four announced target bytes
  // are there.
  const std::string bad[] = {
      "",
      "NTLMSSP",
      std::string("NTLMSSP\0\x01\0\0\0", 12) + std::string(40, '\0'),  // type 1
      "XTLMSSP" + ChallengeBytes(0, "").substr(7),
      ChallengeBytes(kFlagTargetInfo, "abcd").substr(0, 50),  // target info cut off
  };
  for (const auto& b : bad) {
    SCOPED_TRACE(base::Hex(b));
    auto r = ParseChallenge(b);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "NTLM protocol error");
  }
}

// Random mutations of a valid CHALLENGE: the parser either fails cleanly or
// returns target information that lies inside the message.
TEST(NtlmTest, FuzzChallenge) {
  // The fixed seed gives the same mutations in each run, so a failure can be repeated.
  std::mt19937 rng(12345);
  const std::string base =
      ChallengeBytes(kFlagTargetInfo | kFlagExtendedSessionSecurity, "0123456789");
  for (int i = 0; i < 20000; ++i) {
    std::string m = base;
    int edits = 1 + int(rng() % 4);
    for (int e = 0; e < edits; ++e) {
      switch (rng() % 3) {
        case 0:
          // An earlier edit may have cut the message to nothing, and a modulo by zero would
          // follow.
          if (!m.empty()) m[rng() % m.size()] = char(rng());
          break;
        case 1:
          // The + 1 lets the new length be anything from 0 to the full size; in the insert below
          // it allows appending.
          m.resize(rng() % (m.size() + 1));
          break;
        case 2:
          m.insert(rng() % (m.size() + 1), 1, char(rng()));
          break;
      }
    }
    auto r = ParseChallenge(m);
    if (r) {
      ASSERT_LE(r->target_info.size(), m.size());
      // What the parser accepts must also be usable, so it goes on into the response computation.
      Responses out = ComputeResponses(*r, "u", "d", "p", {}, 0);
      ASSERT_FALSE(out.nt.empty());
    } else {
      ASSERT_EQ(r.error().message(), "NTLM protocol error");
    }
  }
}

}  // namespace
}  // namespace zi::tds::ntlm
