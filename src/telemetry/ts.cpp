#include "telemetry/ts.h"

#include <string>

#include "base/error.h"
#include "base/hash.h"

namespace zi::telemetry::ts {

Ts Now(base::Clock& clock) {
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(clock.Now().time_since_epoch());
  return static_cast<Ts>(static_cast<uint64_t>(secs.count()));
}

base::Time Time(Ts t) { return base::Time(std::chrono::seconds(t)); }

Ts RandomlyWithinNext(Ts t, uint32_t window, std::initializer_list<uint32_t> seeds) {
  if (window == 0) throw base::Fault("RandomlyWithinNext: window must be positive");
  uint32_t v = t;
  if (seeds.size() > 0) v += *seeds.begin();
  const char bytes[4] = {static_cast<char>(v >> 24), static_cast<char>(v >> 16),
                         static_cast<char>(v >> 8), static_cast<char>(v)};
  uint32_t h = base::BigEndian32(base::Md5(std::string_view(bytes, 4)));
  return t + h % window;
}

}  // namespace zi::telemetry::ts
