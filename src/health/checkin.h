// Check-in states: every long-running task owns a named State that records
// how it is doing; the table of the latest status of every task goes to the
// service API about once a minute with the agent's identity. The start-up
// and shutdown events are sent from here too.
//
// A Table holds everything module-wide (the status table, the agent status,
// the client, the clock). The agent uses one process-wide Table through the
// free functions at the bottom; tests make their own with a FakeClock.
//
// Thread-safety: every operation may be called from any thread.
// Lock order: a State's own mutex, then the Table's mutex (taken inside
// Update); nothing takes them the other way round. The logger's lock is the
// innermost. A State's change callback runs with the State's mutex held, so
// a callback must not call back into the same State; it may take locks that
// come later in the order (the feature table's).
#pragma once

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "health/api.h"

namespace zi::health::checkin {

inline constexpr std::string_view kStarted = "Started";
inline constexpr std::string_view kOk = "OK";
inline constexpr std::string_view kWarn = "Warn";
inline constexpr std::string_view kError = "Error";
inline constexpr std::string_view kTimeout = "Timeout";
inline constexpr std::string_view kUnfinished = "Unfinished";
inline constexpr std::string_view kExited = "Exited";
inline constexpr std::string_view kExitedOk = "ExitedOK";
inline constexpr std::string_view kExitedWarn = "ExitedWarn";

// Called with the stored status after every change.
using Callback = std::function<void(const std::string& status)>;

class State {
 public:
  virtual ~State() = default;
  // ("OK", "") when ok, ("Error", "") otherwise.
  virtual void CondOk(bool ok) = 0;
  virtual void Error(std::string_view message) = 0;
  // Run on every way out of the task. Called inside a catch block while a
  // fault is propagating, it records "Error" (with the fault's text) and
  // then "Exited", and rethrows that same fault. Otherwise it records
  // "Exited", which the table stores as ExitedOK, ExitedWarn or Exited.
  // Any change after Exit (a second Exit included) is a base::Fault
  // "checkin <status> for exited <name>".
  virtual void Exit() = 0;
  // The status last stored for this state.
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  // Replaces the change callback (nullptr removes it).
  virtual void Subscribe(Callback callback) = 0;
  virtual void Unfinished(std::string_view message) = 0;
  virtual void Warn(std::string_view message) = 0;
};

class Table {
 public:
  // `clock` must outlive the table and every state it made.
  explicit Table(base::Clock& clock);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // The revision is the text after the last space of `build` (empty when
  // there is none after its first character). `client` may be null (check-ins
  // are then logged as failed); it must outlive the table's use of it.
  void Setup(std::string_view agent, std::string_view version, std::string_view build,
             health::CheckinSender* client);

  // Stores the task's status and returns what was stored: "Exited" becomes
  // ExitedOK after "", OK, Started or ExitedOK; ExitedWarn after Warn or
  // ExitedWarn; Exited after anything else.
  std::string Update(std::string_view name, std::string_view status, std::string_view event);

  // A new state, recorded as "Started". A timeout above 0 starts a watchdog
  // that records "Timeout" once per silent stretch of at least `timeout` and
  // warns "checkin timeout for <name>" at most once a minute.
  std::shared_ptr<State> StartWithTimeout(std::string_view name, base::Duration timeout);

  // Sends one check-in with every task's record and logs the outcome.
  void Send(uint64_t host);
  // For each tick: sends when due, then schedules the next check-in at a
  // second of the next minute chosen from MD5(key ":" host). Returns when
  // `ticks` closes.
  void SendLoop(std::string_view key, uint64_t host, base::Chan<base::Time>& ticks);

  // One SendLoop, a tick at a time (SendLoop feeds it from the tick queue).
  class Scheduler {
   public:
    Scheduler(Table& table, std::string_view key, uint64_t host);
    // Sends when due and schedules the next check-in.
    void OnTick(base::Time tick);

   private:
    Table& table_;
    const uint64_t host_;
    const uint32_t seed_;
    uint32_t next_ = 0;
  };

  // The record of one task, if any.
  std::optional<api::AgentTaskStatus> Lookup(std::string_view name);
  base::Clock& clock() { return clock_; }

 private:
  base::Clock& clock_;
  base::Mutex mu_;  // the table mutex: guards every field below; after any State's mutex
  std::unordered_map<std::string, api::AgentTaskStatus> tasks_ ZI_GUARDED_BY(mu_);
  api::AgentStatus agent_status_ ZI_GUARDED_BY(mu_);
  std::string agent_ ZI_GUARDED_BY(mu_);
  health::CheckinSender* client_ ZI_GUARDED_BY(mu_) = nullptr;
};

// The seed of the check-in schedule: bytes 4 to 7 of MD5(key ":" host in
// decimal), most significant first.
uint32_t ScheduleSeed(std::string_view key, uint64_t host);

// "Agent Startup" event with "<agent> starting version <version>".
void SendStartupEvent(health::EventCreator* client, uint64_t host, std::string_view agent,
                      std::string_view version, base::Clock& clock = base::Clock::Real());
// "Agent Shutdown" event with `message`.
void SendShutdownEvent(health::EventCreator* client, uint64_t host, std::string_view message,
                       base::Clock& clock = base::Clock::Real());

// Runs `task` and then state.Exit(); a fault leaving `task` is recorded by
// Exit and continues on its way.
template <class F>
void RunTask(State& state, F&& task) {
  try {
    task();
  } catch (...) {
    state.Exit();  // rethrows
  }
  state.Exit();
}

// The process-wide table (real clock) and its free functions.
Table& Default();
void Setup(std::string_view agent, std::string_view version, std::string_view build,
           health::CheckinSender* client);
std::string Update(std::string_view name, std::string_view status, std::string_view event);
std::shared_ptr<State> StartWithTimeout(std::string_view name, base::Duration timeout);
void Send(uint64_t host);
void SendLoop(std::string_view key, uint64_t host, base::Chan<base::Time>& ticks);

}  // namespace zi::health::checkin
