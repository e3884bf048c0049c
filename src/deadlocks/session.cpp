/*
 * Keeps an extended-events session for deadlock reports on the server and polls its ring buffer.
 * GetDeadlocks checks edition, database, privilege and version, then builds one Poller and feeds
 * it ticks until they end. Poller::Tick runs one query over the session: an undefined session is
 * created, a stopped one is started, and otherwise new buffer data goes to ProcessBuffer. The
 * address and processed-buffer count of the last poll go into the next query, so an unchanged
 * buffer is not transferred again. Both are also saved with the last event sequence, so that a
 * restarted agent can continue there.
 */
#include "deadlocks/session.h"

#include <algorithm>
#include <charconv>
#include <chrono>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/gotime.h"
#include "log/log.h"
#include "mssql/privileges.h"
#include "telemetry/ts.h"

namespace zi::deadlocks {
namespace {

constexpr Scope kServerScope = {"ON SERVER", "xml_deadlock_report", "sys.server_event_sessions",
                                "sys.dm_xe_sessions", "sys.dm_xe_session_targets"};
// Edition 5 has sessions that belong to one database, with their own event name and views; the
// fields stand in the same order as in kServerScope, so one set of statement templates serves
// both.
constexpr Scope kDatabaseScope = {"ON DATABASE", "database_xml_deadlock_report",
                                  "sys.database_event_sessions", "sys.dm_xe_database_sessions",
                                  "sys.dm_xe_database_session_targets"};

// An address as the server writes it ("0x" and hexadecimal digits); only
// such a value is ever put into the polling statement.
bool IsHexAddress(std::string_view a) {
  // Allows 1 to 32 digits after the prefix. The polling query converts addresses to VARCHAR(18),
  // which is the prefix and 16 digits, so its own values fit.
  if (a.size() < 3 || a.size() > 34 || a[0] != '0' || (a[1] != 'x' && a[1] != 'X')) return false;
  return std::all_of(a.begin() + 2, a.end(), [](char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
  });
}

std::optional<int64_t> ParseInt(std::string_view s) {
  int64_t v = 0;
  auto [ptr, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  // from_chars stops at the first character that does not belong to the number, so the pointer
  // check is what refuses "15abc". A leading space or plus sign and a value beyond 64 bits are
  // refused as well.
  if (s.empty() || ec != std::errc() || ptr != s.data() + s.size()) return std::nullopt;
  return v;
}

// Used for the session's create_time, which is only logged. The column may arrive as a timestamp
// or as text; null and other kinds give an empty string instead of failing the poll.
std::string ValueText(const tds::Value& v) {
  switch (v.kind) {
    case tds::ValueKind::kText:
    case tds::ValueKind::kBytes:
      return v.s;
    case tds::ValueKind::kTimestamp:
      if (auto t = v.ts.ToTime()) return base::FormatTimeUTC(*t);
      return "";
    case tds::ValueKind::kInt64:
      return std::to_string(v.i);
    default:
      return "";
  }
}

telemetry::ts::Ts RoundToMinute(base::Time t) {
  // Adding 30 before cutting to a multiple of 60 rounds to the nearest minute: 89 becomes 119 and
  // then 60, while 90 becomes 120 and stays 120.
  const int64_t s = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch() +
                                                                     std::chrono::seconds(30))
                        .count();
  return static_cast<telemetry::ts::Ts>(s - s % 60);
}

// "getDeadlocks error", keyed by error code, with one call-stack frame.
std::unique_ptr<log::logerr::ErrorState> NewReporter(const mssql::CollectorEnv& env) {
  // The environment's loggers take precedence; an unset one falls back to the process log at the
  // matching level.
  log::LineFunc warn = env.log_warnln ? env.log_warnln : log::LineAt(log::LogLevel::kWarn);
  log::LineFunc debug = env.log_debugln ? env.log_debugln : log::LineAt(log::LogLevel::kDebug);
  std::vector<log::logerr::Option> options = {log::logerr::WithDigestor(log::logerr::DigestorCode),
                                              log::logerr::WithMaxFramesToLog(1),
                                              log::logerr::WithDebugLogger(std::move(debug))};
  if (env.uptime) options.push_back(log::logerr::WithUptime(env.uptime));
  return log::logerr::ErrorState::New(std::string(kTaskName) + " error", std::move(warn), options);
}

}  // namespace

// The host number keeps the sessions of different hosts apart. The result holds just letters,
// underscores and digits, which is why the statements below insert it without quoting; a name of
// another form would need escaping in both the DDL and the N'...' literal.
std::string DeadlockSessionName(uint64_t host) {
  return "orvalen_tqr_deadlocks_" + std::to_string(host);
}

const Scope& ScopeFor(int edition) { return edition == 5 ? kDatabaseScope : kServerScope; }

// Creating a session only defines it. STARTUP_STATE=ON makes the server start it at its own next
// startup, so StartSessionSql is still needed for the current run. The event_sequence action
// attaches the sequence number to the event; without it there would be nothing to compare with the
// last sequence handed on.
std::string CreateSessionSql(int edition, std::string_view name, int64_t memory_kb) {
  const Scope& s = ScopeFor(edition);
  return base::Sprintf(
      "CREATE EVENT SESSION %s %s\n\t\tADD EVENT "
      "sqlserver.%s(ACTION(package0.event_sequence))\n\t\t"
      "ADD TARGET package0.ring_buffer\n\t\tWITH (MAX_MEMORY=%d KB, STARTUP_STATE=ON)",
      name, s.clause, s.event, memory_kb);
}

std::string StartSessionSql(int edition, std::string_view name) {
  return base::Sprintf("ALTER EVENT SESSION %s %s STATE = START", name, ScopeFor(edition).clause);
}

std::string DropSessionSql(int edition, std::string_view name) {
  return base::Sprintf("DROP EVENT SESSION %s %s", name, ScopeFor(edition).clause);
}

// The LEFT JOINs let the caller tell three cases apart: no row means the session is not defined, a
// row with an empty address means it is defined but not running, and a row with an address means
// it is running. The column order is a contract with Poller::Tick, which reads the columns by
// position.
std::string BuildDeadlockQuery(int edition, std::string_view name, bool compression_off,
                               std::string_view prev_address, int64_t prev_buffer_count) {
  const Scope& s = ScopeFor(edition);
  const std::string address(IsHexAddress(prev_address) ? prev_address : "0x0");
  // Sends the buffer only if the session moved on since the last poll. With a previous count of 7
  // and the same address, a count of 7 yields an empty text and a count of 8 yields the whole
  // buffer. Another address also yields the whole buffer, whatever its count.
  std::string data = base::Sprintf(
      "CASE WHEN s.address = %s AND s.buffer_processed_count = %d THEN N'' ELSE "
      "COALESCE(t.target_data, N'') END",
      address, prev_buffer_count);
  // COMPRESS of an empty text is still a non-empty gzip stream, so with compression an unchanged
  // buffer does not arrive as an empty column; Tick learns of it from PassOutcome::empty.
  if (!compression_off) data = "COMPRESS(" + data + ")";
  return base::Sprintf(
      "SELECT d.event_session_id,\n\t\td.max_memory,\n\t\tCOALESCE(CONVERT(VARCHAR(18), s.address, "
      "1), ''),\n\t\tCOALESCE(s.total_buffer_size, 0),\n\t\tCOALESCE(s.create_time, ''),\n\t\t"
      "COALESCE(s.dropped_event_count, 0),\n\t\tCOALESCE(s.dropped_buffer_count, 0),\n\t\t"
      "COALESCE(s.buffer_processed_count, 0),\n\t\tCOALESCE(s.total_bytes_generated, 0),\n\t\t"
      "COALESCE(t.execution_count, 0),\n\t\tCOALESCE(t.execution_duration_ms, 0),\n\t\t"
      "COALESCE(LEN(t.target_data), 0),\n\t\t%s\n\t\tFROM %s d\n\t\tLEFT JOIN %s s ON d.name = "
      "s.name\n\t\tLEFT JOIN %s t ON s.address = t.event_session_address AND t.target_name = "
      "N'ring_buffer'\n\t\tWHERE d.name = N'%s'",
      data, s.catalog_view, s.running_view, s.target_view, name);
}

base::Result<void> CreateAndStartXEventSession(tds::DB& db, std::string_view query_comment,
                                               int edition, std::string_view name,
                                               int64_t memory_kb) {
  // If the start fails after a successful create, the definition stays on the server. The next
  // poll then finds a row without an address and tries the start again.
  if (auto r = db.Exec(std::string(query_comment) + CreateSessionSql(edition, name, memory_kb));
      !r) {
    return r;
  }
  return StartXEventSession(db, query_comment, edition, name);
}

base::Result<void> StartXEventSession(tds::DB& db, std::string_view query_comment, int edition,
                                      std::string_view name) {
  return db.Exec(std::string(query_comment) + StartSessionSql(edition, name));
}

base::Result<void> DropXEventSession(tds::DB& db, std::string_view query_comment, int edition,
                                     std::string_view name) {
  auto r = db.Exec(std::string(query_comment) + DropSessionSql(edition, name));
  // A session that does not exist is already the wanted result, so this server error counts as
  // success and the drop can be repeated on each run with collection disabled.
  if (!r && r.error().kind() == base::ErrorKind::kServer &&
      r.error().number() == kServerErrorNoSuchSession) {
    return {};
  }
  return r;
}

// A failure to read the permissions counts as lacking the privilege, so GetDeadlocks then ends
// with collection disabled. The lookup needs the permission lists in sorted order.
bool HasAlterEventSessionPrivilege(tds::DB& db, std::string_view query_comment) {
  auto perms = mssql::GetPermissions(db, query_comment);
  if (!perms) {
    log::Warnf("hasAlterEventSessionPrivilege error: %s", perms.error().message());
    return false;
  }
  return mssql::IsPresentInSortedSlice(perms->server, "ALTER ANY EVENT SESSION") ||
         mssql::IsPresentInSortedSlice(perms->server, "ALTER ANY DATABASE EVENT SESSION") ||
         mssql::IsPresentInSortedSlice(perms->database, "ALTER ANY DATABASE EVENT SESSION");
}

std::optional<bool> CompressionOn(std::string_view major_version) {
  auto v = ParseInt(major_version);
  if (!v) return std::nullopt;
  // COMPRESS exists from major version 13 (SQL Server 2016) on: "12" gives false, "13" gives true,
  // and text that is not a number gives no value.
  return *v >= 13;
}

std::string EncodeState(const PersistedState& s) {
  // ordered_json writes the keys in the order given here. They must match the names DecodeState
  // looks up, because a key it does not find is skipped without an error.
  nlohmann::ordered_json j = {{"eventSessionAddress", s.event_session_address},
                              {"bufferProcessedCount", s.buffer_processed_count},
                              {"lastEventSequenceID", s.last_event_sequence_id}};
  return j.dump() + "\n";
}

// Missing or null keys leave the field at its default, while malformed JSON or a value of the
// wrong type throws inside the try block and comes back as an error.
base::Result<PersistedState> DecodeState(std::string_view json) {
  PersistedState s;
  try {
    auto j = nlohmann::json::parse(json);
    if (!j.is_object()) return base::Fail("deadlocks: stored state is not a JSON object");
    if (auto it = j.find("eventSessionAddress"); it != j.end() && !it->is_null()) {
      s.event_session_address = it->get<std::string>();
    }
    if (auto it = j.find("bufferProcessedCount"); it != j.end() && !it->is_null()) {
      s.buffer_processed_count = it->get<int64_t>();
    }
    if (auto it = j.find("lastEventSequenceID"); it != j.end() && !it->is_null()) {
      s.last_event_sequence_id = it->get<uint64_t>();
    }
  } catch (const std::exception& e) {
    return base::Fail(std::string("deadlocks: invalid stored state: ") + e.what(),
                      base::ErrorKind::kInvalidArgument);
  }
  // The address comes from outside the process and ends up in the polling statement through prev_,
  // so it is held to the same form as one read from the server.
  if (!IsHexAddress(s.event_session_address)) {
    return base::Fail(
        base::Sprintf("deadlocks: invalid stored session address %q", s.event_session_address),
        base::ErrorKind::kInvalidArgument);
  }
  return s;
}

base::Result<PersistedState> RemoteStateStorage::Load() {
  std::string value;
  api::Outcome o = client_->Agents().GetStorageValue(host_, agent_, kStateKey, &value);
  if (!o.ok()) return std::unexpected(*o.error);
  // An empty value means that nothing is stored, which is a normal start with the default state
  // and not an error.
  if (value.empty()) return PersistedState{};
  return DecodeState(value);
}

base::Result<void> RemoteStateStorage::Save(const PersistedState& s) {
  // The expiry is a point in time, not a duration, so each save moves it forward.
  const uint32_t expires = telemetry::ts::Now(clock_) + kStateExpirySeconds;
  api::Outcome o =
      client_->Agents().SetStorageValue(host_, agent_, kStateKey, EncodeState(s), expires);
  if (!o.ok()) return std::unexpected(*o.error);
  return {};
}

Poller::Poller(PollerParams p, int edition, std::string product_version, bool compression_on,
               int64_t memory_kb)
    : p_(std::move(p)),
      edition_(edition),
      product_version_(std::move(product_version)),
      product_name_(ProductName(edition)),
      compression_on_(compression_on),
      memory_kb_(memory_kb),
      name_(DeadlockSessionName(p_.env.host)),
      errors_(NewReporter(p_.env)) {
  // A failed load does not stop polling. The constructor returns with prev_ unset, so the first
  // query compares against address 0x0 and count 0 and asks for the buffer as if nothing had been
  // read before.
  auto loaded = p_.storage
                    ? p_.storage->Load()
                    : base::Result<PersistedState>(std::unexpected(base::Error("no storage")));
  if (!loaded) {
    log::Warnf("deadlocks: error loading state: %s", loaded.error().message());
    return;
  }
  persisted_ = *loaded;
  log::Printf("deadlocks: loaded state (%s, %d, %d)", persisted_.event_session_address,
              persisted_.buffer_processed_count, persisted_.last_event_sequence_id);
  last_sequence_ = persisted_.last_event_sequence_id;
  // Seeding prev_ lets the first poll after an agent restart skip a buffer that has not moved on.
  // Address 0x0 with count 0 stands for no earlier poll, and prev_ then stays unset.
  if (persisted_.event_session_address != "0x0" || persisted_.buffer_processed_count != 0) {
    SessionState s;
    s.event_session_address = persisted_.event_session_address;
    s.buffer_processed_count = persisted_.buffer_processed_count;
    prev_ = s;
  }
}

void Poller::Report(const base::Error& e) {
  errors_->Update(e);
  if (p_.state) p_.state->Error("");
}

// With a time, saves at most once per scheduled interval; without one, the schedule is ignored and
// any unsaved change is written at once. A clean state returns before the schedule is touched, so
// a later change need not wait for a new interval. After a failed save dirty_ stays set, and the
// next due call tries again.
void Poller::MaybeSave(std::optional<base::Time> x) {
  if (x && save_next_after_ && mssql::TickTs(*x) <= *save_next_after_) return;
  if (!dirty_) return;
  if (auto r = p_.storage ? p_.storage->Save(persisted_)
                          : base::Result<void>(std::unexpected(base::Error("no storage")));
      !r) {
    log::Warnf("deadlocks: error saving state: %s", r.error().message());
  } else {
    dirty_ = false;
  }
  if (x) {
    save_next_after_ = telemetry::ts::RandomlyWithinNext(RoundToMinute(*x), 60,
                                                         {static_cast<uint32_t>(p_.env.host)});
  }
}

void Poller::Tick(base::Time t) {
  // current_ is set only by a tick that found the session running. After a tick that failed
  // earlier or had to create or start the session it is empty, and prev_ keeps the last known
  // values.
  if (current_) prev_ = current_;
  current_.reset();
  // Runs before the poll, so it writes the state left by earlier ticks; what this tick reads is
  // saved by a later call at the earliest.
  MaybeSave(t);

  const std::string query =
      p_.env.query_comment + BuildDeadlockQuery(edition_, name_, !compression_on_,
                                                prev_ ? prev_->event_session_address : "0x0",
                                                prev_ ? prev_->buffer_processed_count : 0);
  SessionState s;
  std::optional<base::Error> err;
  bool have_row = false;
  auto rows = p_.db->Query(query);
  if (!rows) {
    err = rows.error();
  } else {
    // The data column is read where the row holds it: the ring buffer is
    // never copied.
    if (rows->Next()) {
      have_row = true;
      const std::vector<tds::Value>& row = rows->Row();
      // Matches the first 12 columns of BuildDeadlockQuery by position. Entry 4, create_time, is a
      // placeholder that the loop skips because ValueText reads it below. The thirteenth column,
      // the buffer itself, has no entry and is used in place.
      const std::vector<tds::Dest> dests = {&s.event_session_id,
                                            &s.max_memory,
                                            &s.event_session_address,
                                            &s.total_buffer_size,
                                            static_cast<std::string*>(nullptr),
                                            &s.dropped_event_count,
                                            &s.dropped_buffer_count,
                                            &s.buffer_processed_count,
                                            &s.total_bytes_generated,
                                            &s.execution_count,
                                            &s.execution_duration_ms,
                                            &s.target_data_len};
      // Must come before the loop and the later uses of columns 4 and 12, which index the row
      // without a further check.
      if (row.size() != 13) {
        err = base::Error(
            base::Sprintf("deadlocks: polling query returned %d columns, want 13", row.size()),
            base::ErrorKind::kProtocol);
      }
      for (size_t i = 0; !err && i < dests.size(); i++) {
        if (i == 4) continue;
        if (auto r = tds::ConvertInto(row[i], dests[i], i, ""); !r) err = r.error();
      }
    } else if (rows->Err()) {
      err = *rows->Err();
    }
    if (!err && have_row) {
      s.create_time = ValueText(rows->Row()[4]);
      if (s.event_session_id == 0) have_row = false;
    }
    // The result is closed before the create statement runs on the same database handle. With a
    // usable row it stays open, because the buffer is read straight out of that row later on.
    if (err || !have_row) (void)rows->Close();
  }
  if (err) {
    Report(*err);
    return;
  }
  if (!have_row) {
    // Nothing can be read from a session that was just created, so the tick ends here and a later
    // tick polls it.
    if (auto r =
            CreateAndStartXEventSession(*p_.db, p_.env.query_comment, edition_, name_, memory_kb_);
        !r) {
      Report(r.error());
    }
    return;
  }
  // The session is defined but not running, for example because someone stopped it. It is started
  // with its existing definition, and a later tick reads it.
  if (s.event_session_address.empty()) {
    (void)rows->Close();
    if (auto r = StartXEventSession(*p_.db, p_.env.query_comment, edition_, name_); !r) {
      Report(r.error());
    }
    return;
  }
  // Logs the session when it is first seen and whenever its address changes, not on each tick.
  if (!seen_running_ || !prev_ || prev_->event_session_address != s.event_session_address) {
    log::Printf("deadlocks: event session (%s, %d, %s)", s.event_session_address, s.max_memory,
                s.create_time);
  }
  seen_running_ = true;
  // A session with another address was started anew (a server restart, or
  // someone stopped it): its ring buffer began empty and its event sequence
  // starts over, so the last sequence handed on from the old session would
  // hide every deadlock of the new one until the count caught up.
  if (persisted_.event_session_address != "0x0" &&
      persisted_.event_session_address != s.event_session_address && last_sequence_ != 0) {
    log::Printf("deadlocks: event session changed from %s to %s; event sequence starts over",
                persisted_.event_session_address, s.event_session_address);
    last_sequence_ = 0;
    // -1 is the mark for no count yet, so the next pass does not compare its total with one from
    // the old session.
    total_events_processed_ = -1;
  }
  // From here on this poll is the baseline of the next query, even if the column below turns out
  // to be empty.
  current_ = s;

  telemetry::Sample sample;
  sample.Host = p_.env.host;
  sample.Timestamp = mssql::TickTs(t);
  const uint8_t g = telemetry::kGauge;
  sample.Put("agents.kx_mssql_metrics.deadlocks.xe_session.buffer_processed_count",
             static_cast<double>(s.buffer_processed_count), g);
  sample.Put("agents.kx_mssql_metrics.deadlocks.xe_session.total_bytes_generated",
             static_cast<double>(s.total_bytes_generated), g);
  sample.Put("agents.kx_mssql_metrics.deadlocks.xe_session_target.execution_count",
             static_cast<double>(s.execution_count), g);
  sample.Put("agents.kx_mssql_metrics.deadlocks.xe_session_target.execution_duration_ms",
             static_cast<double>(s.execution_duration_ms), g);
  sample.Put("agents.kx_mssql_metrics.deadlocks.xe_session_target.target_data_len",
             static_cast<double>(s.target_data_len), g);

  // A reference into the open result, not a copy, so rows must not be closed until ProcessBuffer
  // has returned.
  const tds::Value& data = rows->Row()[12];
  // An unchanged or missing buffer in the uncompressed form ends here. That is a successful tick:
  // the check-in state is set to ok and the session gauges are still sent.
  if (data.kind == tds::ValueKind::kNull || data.s.empty()) {
    (void)rows->Close();
    if (p_.state) p_.state->Ok();
    if (p_.sample_queue) (void)p_.sample_queue->Send(std::move(sample));
    return;
  }
  PassParams pp;
  pp.digestor = p_.digestor;
  pp.deadlock_queue = p_.deadlock_queue;
  pp.retriever = p_.retriever;
  pp.settings = p_.settings;
  pp.prev_total_events_processed = total_events_processed_;
  pp.last_sequence = last_sequence_;
  pp.host = p_.env.host;
  pp.product_name = product_name_;
  pp.product_version = product_version_;
  pp.tick = t;
  pp.disable_sampling = p_.disable_sampling;
  // Taken before the result is closed, since data refers into it and the length is logged
  // afterwards.
  const size_t data_len = data.s.size();
  PassResult res =
      ProcessBuffer(pp, data.s, compression_on_ ? DataEncoding::kGzipUtf16Le : DataEncoding::kText);
  (void)rows->Close();
  // The compressed counterpart of the empty column above: the gzip stream unpacked to no text, so
  // neither the persisted state nor the sequence changes.
  if (res.outcome.empty && !res.error) {
    if (p_.state) p_.state->Ok();
    if (p_.sample_queue) (void)p_.sample_queue->Send(std::move(sample));
    return;
  }
  if (res.outcome.handed_on > 0) {
    sample.Put("mssql.deadlocks.total.count", static_cast<double>(res.outcome.handed_on), g);
  }
  // Sent before the error is looked at, so that deadlocks handed on ahead of a failing event are
  // still counted.
  if (p_.sample_queue) (void)p_.sample_queue->Send(std::move(sample));
  if (res.error) {
    Report(*res.error);
    return;
  }
  persisted_.event_session_address =
      s.event_session_address.empty() ? "0x0" : s.event_session_address;
  // When events were left over, the saved count is 0 rather than the real one. If the count is 42
  // and the agent restarts, the first query then compares 42 with 0 and fetches the buffer again
  // instead of taking it as unchanged.
  persisted_.buffer_processed_count = res.outcome.more ? 0 : s.buffer_processed_count;
  persisted_.last_event_sequence_id = res.outcome.last_sequence;
  dirty_ = true;
  // Without a clock the duration is logged as zero.
  const base::Duration took = p_.clock ? p_.clock->Now() - t : base::Duration(0);
  log::Debugf("deadlocks: processBuffer %d (%d) in %v", res.outcome.handed_on, data_len, took);
  total_events_processed_ = res.outcome.total_events_processed;
  last_sequence_ = res.outcome.last_sequence;
  // Events left for the next pass: read the buffer again even if the
  // session did not move on.
  if (res.outcome.more) current_->buffer_processed_count = -1;
  if (p_.state) p_.state->Ok();
}

// Runs the checks once, then blocks in the tick loop until the subscriber's channel ends. The
// cases that cannot be served log a reason and return, so a change of privilege or edition is
// noticed only when this function is called again.
void GetDeadlocks(GetDeadlocksParams gp) {
  PollerParams& p = gp.poller;
  health::checkin::State* state = p.state;
  mssql::showall::Store& store = gp.store ? *gp.store : mssql::showall::CurVars();
  auto vars = store.GetVarsUnlessClosed(gp.subscriber->C());
  if (!vars) return;
  const std::string edition_text = mssql::showall::Get(*vars, "EngineEdition");
  auto edition = ParseInt(edition_text);
  if (!edition) {
    log::Warnf("deadlocks: error parsing EngineEdition: %s",
               base::Sprintf("invalid EngineEdition %q", edition_text));
    if (state) state->Error("");
    return;
  }
  auto disabled = [] { log::Println("Deadlocks collection is disabled"); };
  if (*edition > 5) {
    log::Warnf("deadlocks: This SQL Server Edition %d doesn't support Extended Events sessions",
               *edition);
    return disabled();
  }
  const std::string& database = mssql::Get(gp.creds, "database");
  // Sessions of edition 5 live in the connected database, so a user database has to be named; an
  // empty name is treated like master.
  if (*edition == 5 && (database.empty() || database == "master")) {
    log::Warnln(
        "deadlocks: Deadlock collection is not supported in Azure SQL when connected to the "
        "master database");
    return disabled();
  }
  if (mssql::showall::IsAmazonRDS(*vars) && *edition != 2 && *edition != 3) {
    log::Warnf(
        "deadlocks: This RDS for SQL Server Edition %d doesn't support Extended Events sessions. "
        "Only Enterprise and Standard Editions support Extended Events.",
        *edition);
    return disabled();
  }
  if (!HasAlterEventSessionPrivilege(*p.db, p.env.query_comment)) {
    log::Warnln("deadlocks: lacking ALTER ANY [DATABASE] EVENT SESSION privilege");
    return disabled();
  }
  auto version = mssql::showall::ProductVersion(*vars);
  if (!version) {
    log::Warnf("deadlocks: error parsing ProductVersion: %s", version.error().message());
    if (state) state->Error("");
    return;
  }
  const std::string name = DeadlockSessionName(p.env.host);
  // A period of zero or less means collection is turned off, and a session left from an earlier
  // run is removed. This stands after the privilege check because dropping a session needs that
  // privilege too.
  if (gp.period <= 0) {
    if (auto r = DropXEventSession(*p.db, p.env.query_comment, static_cast<int>(*edition), name);
        !r) {
      log::Warnf("deadlocks: error removing xevent session: %s", r.error().message());
    }
    return disabled();
  }
  auto compression = CompressionOn((*version)[0]);
  if (!compression) {
    log::Warnf("deadlocks: error parsing ProductVersion: %s",
               base::Sprintf("invalid major version %q", (*version)[0]));
    if (state) state->Error("");
    return;
  }
  // The period is set only after the checks have passed, so the returns above leave the
  // subscription as it was.
  gp.subscriber->SetPeriod(gp.period, 0);
  log::Println("Deadlocks collection is enabled");
  const std::string product_version =
      (*version)[0] + "." + (*version)[1] + "." + (*version)[2] + "." + (*version)[3];
  // This moves gp.poller away, and p refers to that same object, so p must not be used from here
  // on. What is still needed, such as the edition and the version text, was copied out before.
  Poller poller(std::move(gp.poller), static_cast<int>(*edition), product_version, *compression,
                gp.memory_kb);
  // Ticks are handled one after another on this task, so Poller needs no locking of its own
  // members here.
  auto& ticks = gp.subscriber->C();
  while (auto t = ticks.Recv()) poller.Tick(*t);
  poller.Finish();
}

}  // namespace zi::deadlocks
