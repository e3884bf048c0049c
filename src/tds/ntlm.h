// NTLM (MS-NLMP) for Windows authentication in LOGIN7: the NEGOTIATE
// message, CHALLENGE parsing, and the AUTHENTICATE message with NTLMv2 +
// LMv2, the NTLM2 session response or the classic LM/NT responses, chosen by
// the server's flags.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace zi::tds {

// The security-token provider of a Windows login.
class Auth {
 public:
  virtual ~Auth() = default;
  virtual void Free() {}
  virtual base::Result<std::string> InitialBytes() = 0;
  virtual base::Result<std::string> NextBytes(std::string_view server_token) = 0;
};

namespace ntlm {

inline constexpr uint32_t kNegotiateFlags = 0x0008B201;
inline constexpr uint32_t kFlagExtendedSessionSecurity = 0x00080000;
inline constexpr uint32_t kFlagTargetInfo = 0x00800000;

struct Challenge {
  uint32_t flags = 0;
  std::array<uint8_t, 8> server_challenge{};
  std::string target_info;
};
// "NTLM protocol error" for anything that is not a well-formed CHALLENGE.
base::Result<Challenge> ParseChallenge(std::string_view msg);

std::array<uint8_t, 16> Md4(std::string_view data);
// DES-ECB of one block with a 7-byte key (parity bits added).
std::array<uint8_t, 8> DesEncrypt7(const uint8_t key7[7], const uint8_t block[8]);
std::array<uint8_t, 16> NtOwfV1(std::string_view password);
std::array<uint8_t, 16> LmOwfV1(std::string_view password);
std::array<uint8_t, 16> NtOwfV2(std::string_view password, std::string_view user,
                                std::string_view domain);
// DESL: three DES encryptions of `data` under the 16-byte key.
std::string Desl(const std::array<uint8_t, 16>& key, const uint8_t data[8]);
// 100-ns intervals since 1601-01-01 UTC.
uint64_t FileTime(base::Time t);

struct Responses {
  std::string lm, nt;
};
Responses ComputeResponses(const Challenge& ch, std::string_view user, std::string_view domain,
                           std::string_view password,
                           const std::array<uint8_t, 8>& client_challenge, uint64_t filetime);

std::string NegotiateMessage(std::string_view domain, std::string_view workstation);
std::string AuthenticateMessage(const Challenge& ch, const Responses& r, std::string_view domain,
                                std::string_view user, std::string_view workstation);

}  // namespace ntlm

// NTLM as the Auth of a login. `user` is "DOMAIN\user".
class NtlmAuth : public Auth {
 public:
  NtlmAuth(std::string_view user, std::string password, std::string workstation,
           base::Clock& clock);
  base::Result<std::string> InitialBytes() override;
  base::Result<std::string> NextBytes(std::string_view server_token) override;
  void Free() override;

 private:
  std::string domain_, user_, password_, workstation_;
  base::Clock& clock_;
};

}  // namespace zi::tds
