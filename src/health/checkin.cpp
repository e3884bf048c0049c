#include "health/checkin.h"

#include <unistd.h>

#include <thread>

#include "base/error.h"
#include "base/gotime.h"
#include "base/hash.h"
#include "base/signal.h"
#include "log/log.h"
#include "telemetry/ts.h"
#include "telemetry/uuid.h"

namespace zi::health::checkin {
namespace {

telemetry::ts::Ts TsOf(base::Time t) {
  return static_cast<telemetry::ts::Ts>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

class StateImpl final : public State {
 public:
  StateImpl(Table& table, std::string name) : table_(table), name_(std::move(name)) {}

  ~StateImpl() override { StopWatchdog(); }

  // Requires: called once, right after construction.
  void StartWatchdog(base::Duration timeout) {
    {
      base::MutexLock lock(mu_);  // state mutex alone
      last_ts_ = table_.clock().Now();
    }
    // Nobody else sees the state yet; the lock keeps every use of watchdog_
    // under join_mu_ alike.
    base::MutexLock lock(join_mu_);
    watchdog_ = std::thread([this, timeout] { Manage(timeout); });
  }

  void CondOk(bool ok) override {
    if (ok) {
      SetState(kOk, "");
    } else {
      SetState(kError, "");
    }
  }
  void Error(std::string_view message) override { SetState(kError, message); }
  void Ok() override { SetState(kOk, ""); }
  void Unfinished(std::string_view message) override { SetState(kUnfinished, message); }
  void Warn(std::string_view message) override { SetState(kWarn, message); }

  void Exit() override {
    if (std::exception_ptr fault = std::current_exception()) {
      try {
        SetState(kError, base::FaultText(fault));
        SetState(kExited, "");
      } catch (const base::Fault&) {
        // Already exited: the original fault is the one that matters.
      }
      StopWatchdog();
      std::rethrow_exception(fault);
    }
    SetState(kExited, "");
    StopWatchdog();
  }

  std::string Get() override {
    base::MutexLock lock(mu_);  // state mutex alone
    return last_;
  }
  const std::string& Name() const override { return name_; }

  void Subscribe(Callback callback) override {
    base::MutexLock lock(mu_);  // state mutex alone
    cb_ = std::move(callback);
  }

  void SetStarted() {
    base::MutexLock lock(mu_);  // state mutex, then the table mutex inside Update
    last_ = table_.Update(name_, kStarted, "");
  }

 private:
  void SetState(std::string_view status, std::string_view event) {
    base::MutexLock lock(mu_);  // state mutex, then the table mutex inside Update
    if (exited_) throw base::Fault("checkin " + std::string(status) + " for exited " + name_);
    last_ = table_.Update(name_, status, event);
    if (last_ts_) last_ts_ = table_.clock().Now();
    if (status == kExited) exited_ = true;
    if (cb_) cb_(last_);
  }

  // The watchdog: notices stretches of at least `timeout` without a change.
  void Manage(base::Duration timeout) {
    base::Duration wait = timeout;
    // The silent stretch (identified by the time of the change that began
    // it) already marked "Timeout". Comparing stretches rather than keeping
    // a flag from the previous wake also catches a stretch that begins
    // exactly at a wake.
    std::optional<base::Time> timed_out_stretch;
    std::optional<base::Time> last_warning;
    for (;;) {
      if (base::SelectFor(table_.clock(), wait, {stop_.Case()}) == 0) return;
      base::MutexLock lock(mu_);  // state mutex, then the table mutex inside Update
      if (exited_) return;
      const base::Time now = table_.clock().Now();
      const base::Duration elapsed = now - *last_ts_;
      if (elapsed >= timeout) {
        if (timed_out_stretch != last_ts_) {
          timed_out_stretch = last_ts_;
          last_ = table_.Update(name_, kTimeout, "");
          if (cb_) cb_(last_);
        }
        if (!last_warning || now - *last_warning >= std::chrono::seconds(60)) {
          log::Warnln("checkin timeout for", name_);
          last_warning = now;
        }
        wait = timeout;
      } else {
        wait = timeout - elapsed;
      }
    }
  }

  void StopWatchdog() {
    stop_.Fire();
    base::MutexLock lock(join_mu_);
    if (watchdog_.joinable() && watchdog_.get_id() != std::this_thread::get_id()) watchdog_.join();
  }

  Table& table_;
  const std::string name_;
  base::Mutex mu_;  // the state mutex: guards the fields below; before the table mutex
  std::optional<base::Time> last_ts_ ZI_GUARDED_BY(mu_);  // set only with a watchdog
  Callback cb_ ZI_GUARDED_BY(mu_);
  bool exited_ ZI_GUARDED_BY(mu_) = false;
  std::string last_ ZI_GUARDED_BY(mu_);
  base::Signal stop_;    // fired on Exit and destruction; ends the watchdog
  base::Mutex join_mu_;  // guards joining watchdog_; taken alone
  std::thread watchdog_ ZI_GUARDED_BY(join_mu_);
};

}  // namespace

Table::Table(base::Clock& clock) : clock_(clock) {}
Table::~Table() = default;

void Table::Setup(std::string_view agent, std::string_view version, std::string_view build,
                  health::CheckinSender* client) {
  std::string sha;
  const size_t space = build.rfind(' ');
  if (space != std::string_view::npos && space > 0) sha = std::string(build.substr(space + 1));
  const telemetry::ts::Ts now = telemetry::ts::Now(clock_);
  base::MutexLock lock(mu_);  // table mutex alone
  agent_status_.pid = static_cast<int64_t>(::getpid());
  agent_status_.version = std::string(version);
  agent_status_.started = now;
  agent_status_.ts = now;
  agent_status_.sha = std::move(sha);
  client_ = client;
  agent_ = std::string(agent);
}

std::string Table::Update(std::string_view name, std::string_view status, std::string_view event) {
  const telemetry::ts::Ts now = telemetry::ts::Now(clock_);
  base::MutexLock lock(mu_);  // table mutex: after any state mutex the caller holds
  std::string stored(status);
  if (status == kExited) {
    std::string previous;
    if (auto it = tasks_.find(std::string(name)); it != tasks_.end()) previous = it->second.status;
    if (previous.empty() || previous == kOk || previous == kStarted || previous == kExitedOk) {
      stored = kExitedOk;
    } else if (previous == kWarn || previous == kExitedWarn) {
      stored = kExitedWarn;
    } else {
      stored = kExited;
    }
  }
  tasks_[std::string(name)] =
      api::AgentTaskStatus{std::string(name), stored, std::string(event), now};
  return stored;
}

std::shared_ptr<State> Table::StartWithTimeout(std::string_view name, base::Duration timeout) {
  log::Debugln("checkin start for", name);
  auto state = std::make_shared<StateImpl>(*this, std::string(name));
  state->SetStarted();
  if (timeout > base::Duration::zero()) state->StartWatchdog(timeout);
  return state;
}

std::optional<api::AgentTaskStatus> Table::Lookup(std::string_view name) {
  base::MutexLock lock(mu_);  // table mutex alone
  auto it = tasks_.find(std::string(name));
  if (it == tasks_.end()) return std::nullopt;
  return it->second;
}

void Table::Send(uint64_t host) {
  api::AgentStatus status;
  std::string agent;
  health::CheckinSender* client;
  {
    base::MutexLock lock(mu_);  // table mutex alone
    agent_status_.ts = telemetry::ts::Now(clock_);
    status = agent_status_;
    std::vector<api::AgentTaskStatus> tasks;
    tasks.reserve(tasks_.size());
    for (const auto& [_, record] : tasks_) tasks.push_back(record);
    status.tasks = std::move(tasks);
    agent = agent_;
    client = client_;
  }
  if (client == nullptr) {
    log::Warnln("checkin failed:", "no service API client");
    return;
  }
  auto reply = client->CheckIn(host, agent, status);
  if (!reply) {
    log::Warnln("checkin failed:", reply.error());
  } else if (reply->status_code != 0 && reply->status_code != 200) {
    log::Println("checkin failed with http status", reply->status_code, reply->status);
  } else {
    log::Println("checkin OK");
  }
}

uint32_t ScheduleSeed(std::string_view key, uint64_t host) {
  const base::Md5Digest d = base::Md5(std::string(key) + ":" + std::to_string(host));
  return (uint32_t{d[4]} << 24) | (uint32_t{d[5]} << 16) | (uint32_t{d[6]} << 8) | uint32_t{d[7]};
}

Table::Scheduler::Scheduler(Table& table, std::string_view key, uint64_t host)
    : table_(table), host_(host), seed_(ScheduleSeed(key, host)) {}

void Table::Scheduler::OnTick(base::Time tick) {
  if (next_ != 0 && next_ > TsOf(tick)) return;
  table_.Send(host_);
  const uint64_t now = telemetry::ts::Now(table_.clock_);
  const auto minute = static_cast<telemetry::ts::Ts>((now + 59) / 60 * 60);
  next_ = telemetry::ts::RandomlyWithinNext(minute, 60, {seed_});
  log::Debugln("\tCheckin done! Go again at", base::FormatTime(telemetry::ts::Time(next_)));
}

void Table::SendLoop(std::string_view key, uint64_t host, base::Chan<base::Time>& ticks) {
  Scheduler scheduler(*this, key, host);
  while (std::optional<base::Time> tick = ticks.Recv()) scheduler.OnTick(*tick);
}

namespace {
api::Event NewEvent(base::Clock& clock, uint64_t host, std::string_view type, std::string message) {
  api::Event e;
  e.start = telemetry::ts::Now(clock);
  e.uuid = telemetry::uuid::Rand();
  e.host = host;
  e.type = std::string(type);
  e.level = "info";
  e.message = std::move(message);
  return e;
}
}  // namespace

void SendStartupEvent(health::EventCreator* client, uint64_t host, std::string_view agent,
                      std::string_view version, base::Clock& clock) {
  api::Event e = NewEvent(clock, host, "Agent Startup",
                          base::Sprintf("%s starting version %s", agent, version));
  base::Result<void> r =
      client != nullptr ? client->Create(e) : base::Fail("no service API client");
  if (r) {
    log::Println("sent agent startup event to API");
  } else {
    log::Warnln("could not send agent startup event to API", r.error());
  }
}

void SendShutdownEvent(health::EventCreator* client, uint64_t host, std::string_view message,
                       base::Clock& clock) {
  log::Println("sending shutdown event");
  api::Event e = NewEvent(clock, host, "Agent Shutdown", std::string(message));
  base::Result<void> r =
      client != nullptr ? client->Create(e) : base::Fail("no service API client");
  if (!r) log::Warnln("could not send shutdown event:", r.error());
}

Table& Default() {
  static Table* table =
      new Table(base::Clock::Real());  // never destroyed: tasks use it until _exit
  return *table;
}
void Setup(std::string_view agent, std::string_view version, std::string_view build,
           health::CheckinSender* client) {
  Default().Setup(agent, version, build, client);
}
std::string Update(std::string_view name, std::string_view status, std::string_view event) {
  return Default().Update(name, status, event);
}
std::shared_ptr<State> StartWithTimeout(std::string_view name, base::Duration timeout) {
  return Default().StartWithTimeout(name, timeout);
}
void Send(uint64_t host) { Default().Send(host); }
void SendLoop(std::string_view key, uint64_t host, base::Chan<base::Time>& ticks) {
  Default().SendLoop(key, host, ticks);
}

}  // namespace zi::health::checkin
