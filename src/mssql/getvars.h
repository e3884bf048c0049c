// The server-variable task ("getVars"): reads the server's configuration
// (sys.configurations, a few sys.dm_os_sys_info values, and the
// database-scoped configuration where the server has it) together with the
// static properties, once per period.
//
// The first good read publishes everything: on vars_queue for the service
// API and into the store the rest of the agent reads. Later reads publish
// the whole set again only when a value changed, with one "Database
// Configuration Change" event per changed value. A change of the server's
// start time means the server restarted or failed over: the task raises
// "Database Server Restart", asks the agent to stop half a second later (so
// that it starts afresh and re-reads everything) and ends.
//
// A login that may not read the views gets the static properties published
// alone on its first read, and the task ends.
//
// Thread-safety: a VarsTask, a VarsTracker and a reader belong to the one
// task that runs them; the queues, the store and the database handle are
// thread-safe.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "health/checkin.h"
#include "log/logerr.h"
#include "mssql/collector.h"
#include "mssql/showall.h"
#include "polytick/polytick.h"
#include "tds/db.h"

namespace zi::mssql {

inline constexpr std::string_view kGetVarsName = "getVars";

// The variables statement without AgentQueryComment; `database_scoped` adds
// the database-scoped configuration ("OFF" as 0, "ON" as 1, numbers as
// they are, anything else left out).
std::string VarsSql(bool database_scoped);

// A server error that means the login may not read what was asked
// (229, 230, 262, 297, 300).
bool IsPermissionDenied(const base::Error& err);

// What one read changes.
struct VarsChange {
  // The map to publish, if any.
  std::optional<showall::Vars> publish;
  // Events to offer to the event queue, in order.
  std::vector<api::Event> events;
  // The info lines to log, in order.
  std::vector<std::string> log_lines;
  // The server's start time changed: the task must end and the agent stop.
  bool restarted = false;
};

// The change detection between successive reads: remembers the previous
// map and turns each new one into what to publish, events and log lines.
class VarsTracker {
 public:
  // `uuid` makes the events' identifiers (random ones when empty).
  explicit VarsTracker(uint64_t host, std::function<std::string()> uuid = nullptr);

  // `read` is the full new map (variables with the static properties over
  // them), read for the tick at `tick`.
  VarsChange Next(const showall::Vars& read, base::Time tick);

  // Whether a read has been taken (the first one publishes everything).
  bool HaveRead() const { return have_read_; }
  const showall::Vars& Previous() const { return previous_; }

 private:
  api::Event NewEvent(std::string type, std::string level, std::string message, base::Time tick);

  const uint64_t host_;
  std::function<std::string()> uuid_;
  bool have_read_ = false;
  showall::Vars previous_;
};

// Where the task reads from: the database in the agent, a script in tests.
class VarsReader {
 public:
  virtual ~VarsReader() = default;
  // The static properties (GetStaticVars).
  virtual base::Result<showall::Vars> StaticVars() = 0;
  // The variables: rows with a NULL value or an empty name left out.
  virtual base::Result<showall::Vars> Variables() = 0;
};

// The reader on the server. `database_scoped`: the variables statement
// includes the database-scoped configuration (the server has
// sys.database_scoped_configurations).
class DbVarsReader final : public VarsReader {
 public:
  DbVarsReader(tds::DB& db, std::string query_comment, bool database_scoped);
  base::Result<showall::Vars> StaticVars() override;
  base::Result<showall::Vars> Variables() override;
  // AgentQueryComment followed by the variables statement.
  const std::string& Query() const { return query_; }

 private:
  tds::DB& db_;
  const std::string query_comment_;
  const std::string query_;
};

struct GetVarsEnv {
  // Host, query comment and the error reporter's loggers.
  CollectorEnv collector;
  // Where publications are written (the process's CurVars when null).
  showall::Store* store = nullptr;
  // The clock of the delay before the self-interrupt (the real one when
  // null).
  base::Clock* clock = nullptr;
  // Asks the agent to stop; runs on a thread of its own half a second
  // after a restart was seen. Nothing is asked when empty.
  std::function<void()> self_interrupt;
  // The events' identifiers (random when empty).
  std::function<std::string()> uuid;
};

// One tick at a time of the task.
class VarsTask {
 public:
  VarsTask(base::Chan<showall::Vars>& vars_queue, base::Chan<api::Event>& event_queue,
           VarsReader& reader, health::checkin::State& state, const GetVarsEnv& env);

  // One tick at `t`. False when the task is over (no permission, a
  // restart, or vars_queue closed).
  bool OnTick(base::Time t);
  // A tick while the periodic reads are disabled: reads the static
  // properties until that succeeds and publishes them once. False once
  // published (or when vars_queue closed).
  bool OnDisabledTick();

  const VarsTracker& Tracker() const { return tracker_; }

 private:
  // Writes `vars` into the store and puts them on vars_queue (waiting while
  // it is full); false when vars_queue is closed.
  bool Publish(const showall::Vars& vars);
  // Reads the static properties unless already read; false when they are
  // still missing.
  bool EnsureStatic();
  void Offer(api::Event event);
  void StartSelfInterrupt();

  base::Chan<showall::Vars>& vars_queue_;
  base::Chan<api::Event>& event_queue_;
  VarsReader& reader_;
  health::checkin::State& state_;
  showall::Store& store_;
  base::Clock& clock_;
  std::function<void()> self_interrupt_;
  std::unique_ptr<log::logerr::ErrorState> errors_;
  std::optional<showall::Vars> static_;
  VarsTracker tracker_;
};

// The task, in the task launcher's frame: `subscriber` and `state` are the
// frame's. With period_secs above 0 one read every period_secs ticks, the
// first at the next tick; otherwise the periodic reads are disabled and
// only the static properties are published, once, from the first tick that
// reads them. Returns when the tick queue closes or the task is over.
void GetVars(base::Chan<showall::Vars>& vars_queue, base::Chan<api::Event>& event_queue,
             polytick::Subscriber& subscriber, tds::DB& db, int64_t period_secs,
             health::checkin::State& state, const GetVarsEnv& env);

}  // namespace zi::mssql
