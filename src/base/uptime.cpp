#include "base/uptime.h"

#include <algorithm>
#include <mutex>

namespace zi::base {

uint32_t Uptime::Seconds() {
  auto elapsed = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now() - start_).count();
  uint32_t now = static_cast<uint32_t>(std::clamp<int64_t>(elapsed, 1, UINT32_MAX));
  uint32_t seen = highest_.load(std::memory_order_relaxed);
  while (now > seen && !highest_.compare_exchange_weak(seen, now, std::memory_order_relaxed)) {
  }
  return std::max(now, seen);
}

}  // namespace zi::base

namespace zi::base::uptime {
namespace {
std::atomic<base::Uptime*> g_uptime{nullptr};
std::once_flag g_once;
}  // namespace

void Start(base::Clock& clock) {
  // Leaked on purpose: the counter is read until the process exits.
  std::call_once(g_once, [&] { g_uptime.store(new base::Uptime(clock)); });
}

uint32_t Get() {
  base::Uptime* u = g_uptime.load();
  return u == nullptr ? 1 : u->Seconds();
}

}  // namespace zi::base::uptime
