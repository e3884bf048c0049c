/*
 * Produces the client's side of an NTLM login. NtlmAuth is used in order: InitialBytes gives the
 * opening message, NextBytes turns the server's challenge into the final one, and Free then
 * overwrites the password. Within NextBytes the challenge is parsed, its flags select the kind of
 * response, and the response is packed behind a header of lengths and offsets. The functions in
 * the ntlm namespace keep no state, and the client challenge and time are passed in, so fixed
 * inputs give fixed output.
 */
#define OPENSSL_SUPPRESS_DEPRECATED  // MD4 and single DES exist only as low-level functions in
                                     // OpenSSL 3
#include "tds/ntlm.h"

#include <openssl/des.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/md4.h>
#include <openssl/md5.h>
#include <openssl/rand.h>

#include <algorithm>
#include <cctype>
#include <cstring>

#include "tds/packet.h"
#include "tds/wire.h"

namespace zi::tds {
namespace ntlm {
namespace {

// Eight bytes including the final NUL, so it is compared and copied by explicit length and not as
// a C string.
const char kSig[8] = {'N', 'T', 'L', 'M', 'S', 'S', 'P', '\0'};

std::string Utf16(std::string_view s) {
  std::string o;
  AppendUtf8AsUtf16Le(s, o);
  return o;
}
std::string Upper(std::string_view s) {
  std::string o(s);
  for (char& c : o) c = char(std::toupper(static_cast<unsigned char>(c)));
  return o;
}
std::array<uint8_t, 16> HmacMd5(const uint8_t* key, size_t klen, std::string_view data) {
  std::array<uint8_t, 16> out{};
  unsigned int len = 16;
  HMAC(EVP_md5(), key, int(klen), reinterpret_cast<const uint8_t*>(data.data()), data.size(),
       out.data(), &len);
  return out;
}
std::string_view AsView(const auto& a) {
  return std::string_view(reinterpret_cast<const char*>(a.data()), a.size());
}
base::Error ProtocolError() {
  return base::Error("NTLM protocol error", base::ErrorKind::kProtocol);
}

}  // namespace

base::Result<Challenge> ParseChallenge(std::string_view msg) {
  // 32 bytes reach just to the end of the server challenge (bytes 24 to 31), the last fixed field
  // read without a further check.
  if (msg.size() < 32 || std::memcmp(msg.data(), kSig, 8) != 0 || GetU32(msg, 8) != 2) {
    return std::unexpected(ProtocolError());
  }
  Challenge ch;
  ch.flags = GetU32(msg, 20);
  std::memcpy(ch.server_challenge.data(), msg.data() + 24, 8);
  if ((ch.flags & kFlagTargetInfo) != 0) {
    // The length and offset of the target info lie in bytes 40 to 47, so a message that claims to
    // have it must be at least 48 bytes long.
    if (msg.size() < 48) return std::unexpected(ProtocolError());
    size_t len = GetU16(msg, 40);
    size_t off = GetU32(msg, 44);
    // off is tested first so that the subtraction cannot wrap. In a 60-byte message with off 48, a
    // len of 12 passes and 13 is refused.
    if (off > msg.size() || len > msg.size() - off) return std::unexpected(ProtocolError());
    ch.target_info = std::string(msg.substr(off, len));
  }
  return ch;
}

std::array<uint8_t, 16> Md4(std::string_view data) {
  std::array<uint8_t, 16> out{};
  MD4(reinterpret_cast<const uint8_t*>(data.data()), data.size(), out.data());
  return out;
}

// Spreads the 56 key bits over eight bytes, seven to a byte in the upper bits. The lowest bit of
// each byte is a leftover that DES_set_odd_parity replaces. A key starting FF 00 00 becomes FF 80
// 00, and FE 80 01 once parity is set.
std::array<uint8_t, 8> DesEncrypt7(const uint8_t k[7], const uint8_t block[8]) {
  DES_cblock key;
  key[0] = k[0];
  key[1] = uint8_t(k[0] << 7 | k[1] >> 1);
  key[2] = uint8_t(k[1] << 6 | k[2] >> 2);
  key[3] = uint8_t(k[2] << 5 | k[3] >> 3);
  key[4] = uint8_t(k[3] << 4 | k[4] >> 4);
  key[5] = uint8_t(k[4] << 3 | k[5] >> 5);
  key[6] = uint8_t(k[5] << 2 | k[6] >> 6);
  key[7] = uint8_t(k[6] << 1);
  DES_set_odd_parity(&key);
  DES_key_schedule ks;
  DES_set_key_unchecked(&key, &ks);
  DES_cblock in, out;
  std::memcpy(in, block, 8);
  DES_ecb_encrypt(&in, &out, &ks, DES_ENCRYPT);
  std::array<uint8_t, 8> r{};
  std::memcpy(r.data(), out, 8);
  return r;
}

std::array<uint8_t, 16> NtOwfV1(std::string_view password) { return Md4(Utf16(password)); }

// The uppercased password is cut or zero-padded to 14 bytes, and each 7-byte half is a DES key for
// the same constant block. Characters past the 14th have no effect.
std::array<uint8_t, 16> LmOwfV1(std::string_view password) {
  uint8_t pw[14] = {};
  std::string up = Upper(password);
  std::memcpy(pw, up.data(), std::min<size_t>(14, up.size()));
  static const uint8_t kMagic[8] = {'K', 'G', 'S', '!', '@', '#', '$', '%'};
  auto a = DesEncrypt7(pw, kMagic);
  auto b = DesEncrypt7(pw + 7, kMagic);
  std::array<uint8_t, 16> r{};
  std::copy(a.begin(), a.end(), r.begin());
  std::copy(b.begin(), b.end(), r.begin() + 8);
  return r;
}

std::array<uint8_t, 16> NtOwfV2(std::string_view password, std::string_view user,
                                std::string_view domain) {
  auto k = NtOwfV1(password);
  // The user name is uppercased but the domain is used as given, so its case changes the key.
  return HmacMd5(k.data(), k.size(), Utf16(Upper(user) + std::string(domain)));
}

// The 16-byte key is cut into 7, 7 and 2 bytes, the last piece padded with five zeros. Each piece
// encrypts the same 8 bytes, which makes a 24-byte result.
std::string Desl(const std::array<uint8_t, 16>& key, const uint8_t data[8]) {
  uint8_t k3[7] = {key[14], key[15], 0, 0, 0, 0, 0};
  std::string out;
  for (const uint8_t* k : {key.data(), key.data() + 7, static_cast<const uint8_t*>(k3)}) {
    auto e = DesEncrypt7(k, data);
    out += AsView(e);
  }
  return out;
}

// One second after the start of 1970 gives 10000000 + 116444736000000000 = 116444736010000000.
uint64_t FileTime(base::Time t) {
  // 1601-01-01 to 1970-01-01: 11644473600 seconds.
  auto ns = t.time_since_epoch().count();
  return uint64_t(ns / 100 + int64_t(11644473600) * 10000000);
}

// Extended session security with target info selects the keyed v2 responses, without target info
// the MD5-based session response, and neither flag the classic pair. NextBytes turns away
// challenges of the last kind before calling this.
Responses ComputeResponses(const Challenge& ch, std::string_view user, std::string_view domain,
                           std::string_view password, const std::array<uint8_t, 8>& cc,
                           uint64_t filetime) {
  Responses r;
  const bool ess = (ch.flags & kFlagExtendedSessionSecurity) != 0;
  if (ess && (ch.flags & kFlagTargetInfo) != 0) {
    auto key = NtOwfV2(password, user, domain);
    // The length is explicit because the literal contains zero bytes.
    std::string blob("\x01\x01\x00\x00\x00\x00\x00\x00", 8);
    PutU64(blob, filetime);
    blob += AsView(cc);
    blob.append(4, '\0');
    blob += ch.target_info;
    blob.append(4, '\0');
    // The proof covers the server challenge and the whole blob. The server repeats the calculation
    // from the blob sent after the proof, so both must use the same bytes. The response is 48
    // bytes plus the target info: 16 of proof, 28 before the info and 4 after it.
    auto proof = HmacMd5(key.data(), key.size(), std::string(AsView(ch.server_challenge)) + blob);
    r.nt = std::string(AsView(proof)) + blob;
    auto lm = HmacMd5(key.data(), key.size(),
                      std::string(AsView(ch.server_challenge)) + std::string(AsView(cc)));
    r.lm = std::string(AsView(lm)) + std::string(AsView(cc));
  } else if (ess) {
    // The LM field carries no hash here; it takes the client challenge to the server, padded to
    // the usual 24 bytes.
    r.lm = std::string(AsView(cc)) + std::string(16, '\0');
    std::array<uint8_t, 16> digest{};
    std::string both = std::string(AsView(ch.server_challenge)) + std::string(AsView(cc));
    MD5(reinterpret_cast<const uint8_t*>(both.data()), both.size(), digest.data());
    // Desl reads 8 bytes, so just the first half of the MD5 digest is used.
    r.nt = Desl(NtOwfV1(password), digest.data());
  } else {
    r.nt = Desl(NtOwfV1(password), ch.server_challenge.data());
    r.lm = Desl(LmOwfV1(password), ch.server_challenge.data());
  }
  return r;
}

// The names go out as raw bytes, not UTF-16. Each has its length written twice, then its offset;
// the fixed part is 40 bytes, so a 4-byte domain puts the workstation at offset 44.
std::string NegotiateMessage(std::string_view domain, std::string_view workstation) {
  std::string m(kSig, 8);
  PutU32(m, 1);
  PutU32(m, kNegotiateFlags);
  PutU16(m, uint16_t(domain.size()));
  PutU16(m, uint16_t(domain.size()));
  PutU32(m, 40);
  PutU16(m, uint16_t(workstation.size()));
  PutU16(m, uint16_t(workstation.size()));
  PutU32(m, uint32_t(40 + domain.size()));
  m.append(8, '\0');
  m += domain;
  m += workstation;
  return m;
}

std::string AuthenticateMessage(const Challenge& ch, const Responses& r, std::string_view domain,
                                std::string_view user, std::string_view workstation) {
  const std::string d = Utf16(domain), u = Utf16(user), w = Utf16(workstation);
  // 12 bytes of signature and type, five descriptors of 8, the session key descriptor of 8, 4 of
  // flags and 24 zeros make 88. A change to any of these must change this number, or all the
  // offsets are wrong.
  const uint32_t kHeader = 88;
  std::string m(kSig, 8);
  PutU32(m, 3);
  uint32_t off = kHeader;
  // The order here must match the order in which the parts are appended below, since off is a
  // running sum of their sizes.
  for (const std::string* part : {&r.lm, &r.nt, &d, &u, &w}) {
    PutU16(m, uint16_t(part->size()));
    PutU16(m, uint16_t(part->size()));
    PutU32(m, off);
    off += uint32_t(part->size());
  }
  PutU16(m, 0);  // session key: empty, at the end
  PutU16(m, 0);
  PutU32(m, off);
  PutU32(m, ch.flags);
  m.append(24, '\0');
  m += r.lm;
  m += r.nt;
  m += d;
  m += u;
  m += w;
  return m;
}

}  // namespace ntlm

NtlmAuth::NtlmAuth(std::string_view user, std::string password, std::string workstation,
                   base::Clock& clock)
    : password_(std::move(password)), workstation_(std::move(workstation)), clock_(clock) {
  // "CORP\amy" gives the domain "CORP" and the user "amy"; the split is at the first backslash.
  size_t bs = user.find('\\');
  domain_ = std::string(user.substr(0, bs));
  user_ = bs == std::string_view::npos ? std::string(user) : std::string(user.substr(bs + 1));
}

base::Result<std::string> NtlmAuth::InitialBytes() {
  return ntlm::NegotiateMessage(domain_, workstation_);
}

base::Result<std::string> NtlmAuth::NextBytes(std::string_view token) {
  auto ch = ntlm::ParseChallenge(token);
  if (!ch) return std::unexpected(ch.error());
  // Without extended session security the only answers are LM and NTLMv1,
  // whose hashes fall to offline cracking; a server (or a man in the
  // middle) that asks for them gets no answer.
  if ((ch->flags & ntlm::kFlagExtendedSessionSecurity) == 0) {
    return base::Fail(
        "login error: NTLM: the server's challenge lacks extended session security; refusing to "
        "answer with LM/NTLMv1 responses",
        base::ErrorKind::kProtocol);
  }
  // A fresh random challenge for each answer keeps two answers to the same server challenge
  // different. RAND_bytes reports success with 1, and any other result must stop the login.
  std::array<uint8_t, 8> cc{};
  if (RAND_bytes(cc.data(), int(cc.size())) != 1) {
    return base::Fail("NTLM: no random bytes for the client challenge", base::ErrorKind::kIo);
  }
  auto r = ntlm::ComputeResponses(*ch, user_, domain_, password_, cc, ntlm::FileTime(clock_.Now()));
  return ntlm::AuthenticateMessage(*ch, r, domain_, user_, workstation_);
}

// The password keeps its length but becomes all NULs, so NextBytes must not be called after this.
void NtlmAuth::Free() { std::fill(password_.begin(), password_.end(), '\0'); }

}  // namespace zi::tds
