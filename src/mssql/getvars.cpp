#include "mssql/getvars.h"

#include <thread>
#include <utility>

#include "base/format.h"
#include "log/log.h"
#include "mssql/server_props.h"
#include "telemetry/uuid.h"

namespace zi::mssql {

namespace {

constexpr std::string_view kStartTimeName = "sqlserver_start_time_ms_ticks";
constexpr base::Duration kSelfInterruptDelay = std::chrono::milliseconds(500);

}  // namespace

std::string VarsSql(bool database_scoped) {
  std::string sql =
      "SELECT name, value_in_use FROM sys.configurations UNION SELECT k, v FROM "
      "sys.dm_os_sys_info UNPIVOT (v FOR k IN (cpu_count, stack_size_in_bytes, os_error_mode, "
      "os_priority_class, max_workers_count, scheduler_count, affinity_type, "
      "virtual_machine_type)) u UNION SELECT k, v FROM sys.dm_os_sys_info UNPIVOT (v FOR k IN "
      "(sqlserver_start_time_ms_ticks)) v";
  if (database_scoped) {
    sql +=
        " UNION SELECT k, v FROM (SELECT * FROM (SELECT name AS k, TRY_CAST(IIF(value='OFF', "
        "'0', IIF(value='ON', '1', value)) AS INT) AS v FROM sys.database_scoped_configurations) "
        "AS u WHERE u.v IS NOT NULL) AS w";
  }
  return sql;
}

bool IsPermissionDenied(const base::Error& err) {
  if (err.kind() != base::ErrorKind::kServer) return false;
  switch (err.number()) {
    case 229:
    case 230:
    case 262:
    case 297:
    case 300:
      return true;
    default:
      return false;
  }
}

// ---- VarsTracker ----

VarsTracker::VarsTracker(uint64_t host, std::function<std::string()> uuid)
    : host_(host), uuid_(std::move(uuid)) {
  if (!uuid_) uuid_ = [] { return telemetry::uuid::Rand(); };
}

api::Event VarsTracker::NewEvent(std::string type, std::string level, std::string message,
                                 base::Time tick) {
  api::Event e;
  e.start = TickTs(tick);
  e.uuid = uuid_();
  e.host = host_;
  e.type = std::move(type);
  e.level = std::move(level);
  e.message = std::move(message);
  return e;
}

VarsChange VarsTracker::Next(const showall::Vars& read, base::Time tick) {
  VarsChange change;
  if (!have_read_) {
    have_read_ = true;
    previous_ = read;
    change.publish = previous_;
    return change;
  }
  // The start time first: after a restart every other difference is stale
  // news, and the agent re-reads everything once it has started again.
  auto new_start = read.find(std::string(kStartTimeName));
  if (new_start != read.end() && !new_start->second.empty()) {
    const std::string old_start = showall::Get(previous_, std::string(kStartTimeName));
    if (old_start != new_start->second) {
      std::string message =
          base::Sprintf("MSSQL server restart or failover: uptime changed from %s to %s", old_start,
                        new_start->second);
      change.events.push_back(NewEvent("Database Server Restart", "warn", message, tick));
      change.log_lines.push_back(std::move(message));
      change.restarted = true;
      return change;
    }
  }
  bool changed = false;
  for (const auto& [name, value] : read) {
    std::string& old = previous_[name];  // a new name counts as changed from ""
    if (old == value) continue;
    std::string message = base::Sprintf("%s: '%s' -> '%s'", name, old, value);
    change.events.push_back(NewEvent("Database Configuration Change", "info", message, tick));
    change.log_lines.push_back("variable " + message);
    old = value;
    changed = true;
  }
  if (changed) change.publish = previous_;
  return change;
}

// ---- DbVarsReader ----

DbVarsReader::DbVarsReader(tds::DB& db, std::string query_comment, bool database_scoped)
    : db_(db),
      query_comment_(std::move(query_comment)),
      query_(query_comment_ + VarsSql(database_scoped)) {}

base::Result<showall::Vars> DbVarsReader::StaticVars() {
  return GetStaticVars(db_, query_comment_);
}

base::Result<showall::Vars> DbVarsReader::Variables() {
  auto rows = db_.Query(query_);
  if (!rows) return std::unexpected(rows.error());
  tds::RowIter& it = *rows;
  showall::Vars vars;
  std::optional<std::string> name, value;
  auto walked = RowsLoop(it, nullptr, nullptr, [&]() -> base::Result<void> {
    if (auto r = it.Scan({&name, &value}); !r) return r;
    // The one ignored name is the empty one (a NULL name reads as empty).
    if (value && name && !name->empty()) vars[*name] = std::move(*value);
    return {};
  });
  if (!walked) return std::unexpected(walked.error());
  return vars;
}

// ---- VarsTask ----

VarsTask::VarsTask(base::Chan<showall::Vars>& vars_queue, base::Chan<api::Event>& event_queue,
                   VarsReader& reader, health::checkin::State& state, const GetVarsEnv& env)
    : vars_queue_(vars_queue),
      event_queue_(event_queue),
      reader_(reader),
      state_(state),
      store_(env.store ? *env.store : showall::CurVars()),
      clock_(env.clock ? *env.clock : base::Clock::Real()),
      self_interrupt_(env.self_interrupt),
      errors_(NewCollectorReporter(kGetVarsName, env.collector)),
      tracker_(env.collector.host, env.uuid) {}

bool VarsTask::Publish(const showall::Vars& vars) {
  // The store first: its readers wait for it, and it never blocks.
  store_.SetVars(vars);
  return vars_queue_.Send(vars);
}

bool VarsTask::EnsureStatic() {
  if (static_) return true;
  auto vars = reader_.StaticVars();
  if (!vars) {
    errors_->Update(vars.error());
    state_.Error("");
    return false;
  }
  if (vars->empty()) {
    state_.Error("");
    return false;
  }
  static_ = std::move(*vars);
  return true;
}

void VarsTask::Offer(api::Event event) {
  // Events are never waited for: a stuck event sender must not stop the
  // uptime checks.
  if (!event_queue_.TrySend(std::move(event)))
    log::Warnln("getVars: unable to send event to events channel");
}

void VarsTask::StartSelfInterrupt() {
  if (!self_interrupt_) return;
  std::thread([clock = &clock_, interrupt = self_interrupt_] {
    clock->Sleep(kSelfInterruptDelay);
    interrupt();
  }).detach();
}

bool VarsTask::OnDisabledTick() {
  if (!EnsureStatic()) return true;
  state_.Ok();
  Publish(*static_);
  return false;
}

bool VarsTask::OnTick(base::Time t) {
  if (!EnsureStatic()) return true;
  auto read = reader_.Variables();
  if (!read) {
    errors_->Update(read.error());
    state_.Error("");
    if (IsPermissionDenied(read.error()) && !tracker_.HaveRead()) {
      log::Warnln(
          "Cannot access sys.{dm_os_sys_info, configurations, database_scoped_configurations}, "
          "disabling: Uptime Checker and Database Configuration Change events");
      Publish(*static_);
      return false;
    }
    return true;
  }
  state_.Ok();
  for (const auto& [name, value] : *static_) (*read)[name] = value;
  VarsChange change = tracker_.Next(*read, t);
  if (change.restarted) {
    for (auto& e : change.events) Offer(std::move(e));
    for (const auto& line : change.log_lines) log::Println(line);
    StartSelfInterrupt();
    return false;
  }
  for (size_t i = 0; i < change.events.size(); ++i) {
    Offer(std::move(change.events[i]));
    log::Println(change.log_lines[i]);
  }
  if (change.publish && !Publish(*change.publish)) return false;
  return true;
}

void GetVars(base::Chan<showall::Vars>& vars_queue, base::Chan<api::Event>& event_queue,
             polytick::Subscriber& subscriber, tds::DB& db, int64_t period_secs,
             health::checkin::State& state, const GetVarsEnv& env) {
  base::Chan<base::Time>& ticks = subscriber.C();
  if (period_secs <= 0) {
    // The periodic reads are off, but the store's readers (the privilege
    // check, the wait exclusions, the deadlock capture) wait for its first
    // publication: the static properties still go out once.
    log::Println("getVars is disabled");
    DbVarsReader reader(db, env.collector.query_comment, false);
    VarsTask task(vars_queue, event_queue, reader, state, env);
    while (ticks.Recv()) {
      if (!task.OnDisabledTick()) return;
    }
    return;
  }
  // The first read comes at the next tick, later ones once a period. The
  // privilege check on the start-up path, and the collectors started after
  // it, wait for the first publication: a first read only after a whole
  // period (an hour with get-vars-secs 3600) would hold back every metric
  // for that long.
  subscriber.SetPeriod(period_secs, period_secs - 1);
  const bool scoped =
      TableOrViewExists(db, env.collector.query_comment, "sys", "database_scoped_configurations");
  DbVarsReader reader(db, env.collector.query_comment, scoped);
  VarsTask task(vars_queue, event_queue, reader, state, env);
  while (auto t = ticks.Recv()) {
    if (!task.OnTick(*t)) return;
  }
}

}  // namespace zi::mssql
