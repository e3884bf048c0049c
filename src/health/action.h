// Action timers: watch one run of a slow action (a process-list query, a
// query-text fetch). A run longer than expected, or still going when its
// stale time passes, is logged and becomes an event ("Stale Action" by
// default) on the service API.
//
// Thread-safety: a Timer is used by the task that started it; its stale
// watcher runs on a task of its own and coordinates with Done through the
// one-shot timer's stop result and a cancel signal. The module defaults are
// guarded by one mutex (a leaf, taken alone).
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "base/clock.h"
#include "base/signal.h"
#include "health/api.h"
#include "log/log.h"

namespace zi::health::action {

using MessageFunc = std::function<std::string(base::Duration)>;

struct TimerOptions {
  base::Duration max_expected{0};  // 0: no limit
  std::string level_done;          // "" -> "warn"
  MessageFunc msg_done;            // null -> Action "<type>" completed after <d>
  std::string evt_type_done;       // "" -> "Stale Action"
  base::Duration stale{0};         // 0: never
  std::string level_stale;         // "" -> "warn"
  MessageFunc msg_stale;           // null -> Action "<type>" stale after <d>
  bool log_completion = false;
  // null: events are accepted and discarded.
  health::EventCreator* client = nullptr;
};

// "crit" -> ERROR, "info" -> INFO, "warn" -> WARN, anything else -> DEBUG.
log::LogLevel LevelOf(std::string_view level);

class Timer {
 public:
  // Starts timing now on `clock` (which must outlive the timer's watcher).
  Timer(base::Clock& clock, uint64_t host, std::string action_type, TimerOptions options);
  // Without Done the run counts as forgotten: the stale watcher, if any,
  // still reports it once.
  ~Timer();
  Timer(const Timer&) = delete;
  Timer& operator=(const Timer&) = delete;

  // Ends the run and returns its duration; logs and sends an event when the
  // run exceeded its maximum or went stale. A second call returns the same
  // duration and does nothing else. Waits for a stale report in progress.
  base::Duration Done();

 private:
  struct Shared;
  std::shared_ptr<Shared> s_;
  std::thread watcher_;
};

// The module defaults (set at start-up): client, host, options (stale 60 s),
// clock. `client` and `clock` must outlive every timer.
void SetDefaults(health::EventCreator* client, uint64_t host,
                 base::Clock& clock = base::Clock::Real());

// A timer with the module defaults; `max_expected` and `stale` replace the
// defaults when greater than 0.
std::unique_ptr<Timer> Start(std::string_view action_type, base::Duration max_expected,
                             base::Duration stale);

}  // namespace zi::health::action
