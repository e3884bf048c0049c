// Deadlock capture: the agent's own extended-events session on the monitored
// server, its polling, and the read position kept in the service API.
//
// The session's only target is a ring buffer. Each period the poller reads
// the session's state and, only when the session has moved on since the
// previous read, the ring buffer itself; new deadlocks go through
// ProcessBuffer (process.h) to the deadlock queue. How far it has read is
// saved in the service API's per-agent storage at most about once a minute
// and at the end, so a restarted agent neither repeats nor loses deadlocks.
//
// Thread-safety: GetDeadlocks and a Poller belong to the one task that runs
// them; the database handle, queues, check-in state and storage client are
// thread-safe themselves.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "deadlocks/process.h"
#include "health/checkin.h"
#include "log/logerr.h"
#include "mssql/collector.h"
#include "mssql/creds.h"
#include "mssql/showall.h"
#include "polytick/polytick.h"
#include "tds/db.h"
#include "telemetry/telemetry.h"

namespace zi::deadlocks {

inline constexpr std::string_view kTaskName = "getDeadlocks";
inline constexpr std::string_view kStateKey = "deadlocks.buffer.state";
inline constexpr uint32_t kStateExpirySeconds = 2419200;  // 28 days
inline constexpr int64_t kServerErrorNoSuchSession = 15151;

// "orvalen_tqr_deadlocks_" followed by the host number.
std::string DeadlockSessionName(uint64_t host);

// The names that differ between a server scope and an Azure SQL Database
// (EngineEdition 5).
struct Scope {
  std::string_view clause;        // "ON SERVER" / "ON DATABASE"
  std::string_view event;         // the deadlock report event
  std::string_view catalog_view;  // event sessions
  std::string_view running_view;  // running sessions
  std::string_view target_view;   // session targets
};
const Scope& ScopeFor(int edition);

std::string CreateSessionSql(int edition, std::string_view name, int64_t memory_kb);
std::string StartSessionSql(int edition, std::string_view name);
std::string DropSessionSql(int edition, std::string_view name);
// The polling query (without the agent's comment). `prev_address` empty
// stands for "0x0"; it is written into the statement only when it is "0x"
// and hexadecimal digits, as the server returns it.
std::string BuildDeadlockQuery(int edition, std::string_view name, bool compression_off,
                               std::string_view prev_address, int64_t prev_buffer_count);

// Each statement is sent after `query_comment`.
base::Result<void> CreateAndStartXEventSession(tds::DB& db, std::string_view query_comment,
                                               int edition, std::string_view name,
                                               int64_t memory_kb);
base::Result<void> StartXEventSession(tds::DB& db, std::string_view query_comment, int edition,
                                      std::string_view name);
// A missing session (server error 15151) counts as dropped.
base::Result<void> DropXEventSession(tds::DB& db, std::string_view query_comment, int edition,
                                     std::string_view name);
bool HasAlterEventSessionPrivilege(tds::DB& db, std::string_view query_comment);

// Whether the ring buffer is read through COMPRESS: servers of major version
// 13 and above (the major version compared as a number). An unreadable
// major version gives nothing.
std::optional<bool> CompressionOn(std::string_view major_version);

// The read position kept in the service API.
struct PersistedState {
  std::string event_session_address = "0x0";
  int64_t buffer_processed_count = 0;
  uint64_t last_event_sequence_id = 0;
  bool operator==(const PersistedState&) const = default;
};
// One JSON object followed by a newline.
std::string EncodeState(const PersistedState& s);
base::Result<PersistedState> DecodeState(std::string_view json);

class StateStorage {
 public:
  virtual ~StateStorage() = default;
  // The zero state with the error when nothing could be read.
  virtual base::Result<PersistedState> Load() = 0;
  virtual base::Result<void> Save(const PersistedState& s) = 0;
};

// StateStorage in the service API's agent storage under kStateKey.
class RemoteStateStorage : public StateStorage {
 public:
  RemoteStateStorage(std::shared_ptr<api::Client> client, std::string agent, uint64_t host,
                     base::Clock& clock)
      : client_(std::move(client)), agent_(std::move(agent)), host_(host), clock_(clock) {}
  base::Result<PersistedState> Load() override;
  base::Result<void> Save(const PersistedState& s) override;

 private:
  std::shared_ptr<api::Client> client_;
  std::string agent_;
  uint64_t host_;
  base::Clock& clock_;
};

// One row of the polling query.
struct SessionState {
  int64_t event_session_id = 0;
  int64_t max_memory = 0;
  std::string event_session_address;
  int64_t total_buffer_size = 0;
  std::string create_time;
  int64_t dropped_event_count = 0;
  int64_t dropped_buffer_count = 0;
  int64_t buffer_processed_count = 0;
  int64_t total_bytes_generated = 0;
  int64_t execution_count = 0;
  int64_t execution_duration_ms = 0;
  int64_t target_data_len = 0;
};

struct PollerParams {
  base::Chan<telemetry::Sample>* sample_queue = nullptr;
  QueryDigestor* digestor = nullptr;
  base::Chan<api::Deadlock>* deadlock_queue = nullptr;
  tds::DB* db = nullptr;
  StateStorage* storage = nullptr;
  SqlTextRetriever* retriever = nullptr;
  const digest::Settings* settings = nullptr;
  health::checkin::State* state = nullptr;
  mssql::CollectorEnv env;
  bool disable_sampling = false;
  base::Clock* clock = nullptr;  // for the processing time in the debug line
};

// The per-tick state machine of a running capture.
class Poller {
 public:
  // `edition`, `product_version` (four parts) and `compression_on` come from
  // the start-up checks; the persisted state is loaded here.
  Poller(PollerParams p, int edition, std::string product_version, bool compression_on,
         int64_t memory_kb);
  // One poll at tick time `t`.
  void Tick(base::Time t);
  // The final save when the ticks end.
  void Finish() { MaybeSave(std::nullopt); }

  const PersistedState& Persisted() const { return persisted_; }
  bool Dirty() const { return dirty_; }
  const std::string& SessionName() const { return name_; }

 private:
  void MaybeSave(std::optional<base::Time> x);
  void Report(const base::Error& e);

  PollerParams p_;
  const int edition_;
  const std::string product_version_;
  const std::string product_name_;
  const bool compression_on_;
  const int64_t memory_kb_;
  const std::string name_;
  std::unique_ptr<log::logerr::ErrorState> errors_;

  std::optional<SessionState> prev_;     // the last running session read
  std::optional<SessionState> current_;  // this tick's running session
  bool seen_running_ = false;
  int64_t total_events_processed_ = -1;
  uint64_t last_sequence_ = 0;
  PersistedState persisted_;
  bool dirty_ = false;
  std::optional<telemetry::ts::Ts> save_next_after_;
};

struct GetDeadlocksParams {
  PollerParams poller;
  polytick::Subscriber* subscriber = nullptr;
  int64_t period = 0;
  int64_t memory_kb = 2048;
  mssql::Creds creds;  // the final credentials
  mssql::showall::Store* store = nullptr;
};

// The task "getDeadlocks": the start-up checks, then (period > 0) one Poller
// tick per period until the ticks end; with period <= 0 the session is
// dropped and the task ends.
void GetDeadlocks(GetDeadlocksParams params);

}  // namespace zi::deadlocks
