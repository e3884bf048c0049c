// The NTLM CHALLENGE comes from the server before we have logged in.
// Invariants: no crash or sanitizer report; a parsed challenge's target
// information lies within the message.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "tds/ntlm.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string_view msg(reinterpret_cast<const char*>(data), size);
  auto c = zi::tds::ntlm::ParseChallenge(msg);
  if (c && c->target_info.size() > size) std::abort();
  return 0;
}
