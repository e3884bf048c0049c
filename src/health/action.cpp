#include "health/action.h"

#include <optional>

#include "base/format.h"
#include "base/gofmt.h"
#include "base/mutex.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace zi::health::action {

log::LogLevel LevelOf(std::string_view level) {
  if (level == "crit") return log::LogLevel::kError;
  if (level == "info") return log::LogLevel::kInfo;
  if (level == "warn") return log::LogLevel::kWarn;
  return log::LogLevel::kDebug;
}

struct Timer::Shared {
  Shared(base::Clock& c, uint64_t h, std::string type, TimerOptions o)
      : clock(c), host(h), action_type(std::move(type)), options(std::move(o)), start(c.Now()) {}

  base::Clock& clock;
  uint64_t host;
  std::string action_type;
  TimerOptions options;
  std::string evt_type;
  std::string level_done;
  base::Time start;
  std::optional<base::Time> done;  // used only by the owning task
  base::Duration duration{0};
  std::unique_ptr<base::Timer> stale_timer;
  base::Signal cancel;

  void SendEvent(std::string_view level, const std::string& message) const {
    if (options.client == nullptr) return;
    api::Event e;
    e.start = telemetry::ts::Now(clock);
    e.uuid = telemetry::uuid::Rand();
    e.host = host;
    e.type = evt_type;
    e.level = std::string(level);
    e.message = message;
    if (base::Result<void> r = options.client->Create(e); !r) {
      log::Warnf("failed to send '%s' event (%s): %s", evt_type, message, r.error());
    }
  }

  void Watch() {
    std::optional<base::Time> fired;
    // The timer comes first: once it has fired, the run is reported even
    // when Done cancels at the same moment (Done then counts it exceeded).
    const int which = base::Select({base::OnRecv(stale_timer->C(), fired), cancel.Case()});
    if (which != 0 || !fired) return;
    const base::Duration d = *fired - start;
    const std::string message =
        options.msg_stale
            ? options.msg_stale(d)
            : base::Sprintf("Action \"%s\" stale after %s", action_type, base::FormatDuration(d));
    const std::string level = options.level_stale.empty() ? "warn" : options.level_stale;
    log::Write(LevelOf(level), action_type + ": " + message);
    SendEvent(level, message);
  }
};

Timer::Timer(base::Clock& clock, uint64_t host, std::string action_type, TimerOptions options)
    : s_(std::make_shared<Shared>(clock, host, std::move(action_type), std::move(options))) {
  s_->evt_type = s_->options.evt_type_done.empty() ? "Stale Action" : s_->options.evt_type_done;
  s_->level_done = s_->options.level_done.empty() ? "warn" : s_->options.level_done;
  if (s_->options.stale > base::Duration::zero()) {
    s_->stale_timer = clock.NewTimer(s_->options.stale);
    watcher_ = std::thread([s = s_] { s->Watch(); });
  }
}

Timer::~Timer() {
  // A forgotten run is still reported once by its watcher, which keeps the
  // shared part alive on its own.
  if (watcher_.joinable()) watcher_.detach();
}

base::Duration Timer::Done() {
  Shared& s = *s_;
  if (s.done) return s.duration;
  s.done = s.clock.Now();
  s.duration = *s.done - s.start;
  bool exceeded = false;
  if (s.stale_timer) exceeded = !s.stale_timer->Stop();
  const std::string message = s.options.msg_done
                                  ? s.options.msg_done(s.duration)
                                  : base::Sprintf("Action \"%s\" completed after %s", s.action_type,
                                                  base::FormatDuration(s.duration));
  s.cancel.Fire();
  if (watcher_.joinable()) watcher_.join();
  if (s.options.max_expected > base::Duration::zero() && s.duration > s.options.max_expected)
    exceeded = true;
  if (exceeded) {
    log::Write(LevelOf(s.level_done), s.evt_type + ": " + message);
    s.SendEvent(s.level_done, message);
  } else if (s.options.log_completion) {
    log::Write(log::LogLevel::kDebug, s.evt_type + ": " + message);
  }
  return s.duration;
}

namespace {
struct Defaults {
  base::Mutex mu;  // guards the fields below; a leaf
  health::EventCreator* client ZI_GUARDED_BY(mu) = nullptr;
  uint64_t host ZI_GUARDED_BY(mu) = 0;
  base::Clock* clock ZI_GUARDED_BY(mu) = &base::Clock::Real();
};
Defaults& D() {
  static Defaults* d = new Defaults();  // never destroyed: timers may run until _exit
  return *d;
}
}  // namespace

void SetDefaults(health::EventCreator* client, uint64_t host, base::Clock& clock) {
  base::MutexLock lock(D().mu);  // module defaults, alone
  D().client = client;
  D().host = host;
  D().clock = &clock;
}

std::unique_ptr<Timer> Start(std::string_view action_type, base::Duration max_expected,
                             base::Duration stale) {
  TimerOptions o;
  o.stale = std::chrono::seconds(60);
  base::Clock* clock;
  uint64_t host;
  {
    base::MutexLock lock(D().mu);  // module defaults, alone
    o.client = D().client;
    host = D().host;
    clock = D().clock;
  }
  if (max_expected > base::Duration::zero()) o.max_expected = max_expected;
  if (stale > base::Duration::zero()) o.stale = stale;
  return std::make_unique<Timer>(*clock, host, std::string(action_type), std::move(o));
}

}  // namespace zi::health::action
