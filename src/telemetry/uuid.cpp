#include "telemetry/uuid.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/hex.h"

namespace zi::telemetry::uuid {

std::string Rand(size_t n) {
  std::vector<uint8_t> buf(n, 0);
  size_t got = 0;
  while (got < n) {
    ssize_t r = getrandom(buf.data() + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      break;  // unread bytes stay zero, as documented
    }
    got += static_cast<size_t>(r);
  }
  return base::Hex(buf);
}

}  // namespace zi::telemetry::uuid
