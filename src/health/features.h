// Feature states: the health of each user-visible feature (database
// connection, query samples, ...) as a state from a fixed set, a severity,
// an explanatory text and free-form attributes, published to the service
// API shortly after any change.
//
// A Table holds the features, the changed flag and the clock; the agent
// uses the process-wide one (Default()); tests make their own.
//
// Thread-safety: every operation may be called from any thread. One mutex
// per Table guards the table, every feature in it and the changed flag.
// Lock order: a check-in state's mutex, then this mutex (a mirrored feature
// is changed from inside the check-in state's callback); the logger's lock
// is the innermost.
#pragma once

#include <cstdint>
#include <map>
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
#include "health/checkin.h"
#include "telemetry/ts.h"

namespace zi::health::features {

enum class ServiceState : uint8_t {
  kUninitialized = 1,
  kUnsupported = 2,
  kDisabled = 3,
  kInitializing = 4,
  kCancelled = 5,
  kOk = 6,
  kSetupRequired = 7,
  kTemporaryFailure = 8,
  kFailed = 9,
};

// 0 in a call stands for the state's default severity.
enum class ServiceStateSeverity : uint8_t { kDefault = 0, kInfo = 1, kWarn = 2, kError = 3 };

// "Uninitialized" ... "Failed"; "?" for any other code.
std::string_view StateText(ServiceState state);
// "info", "warn", "error"; "?" for any other code.
std::string_view SeverityText(ServiceStateSeverity severity);
// info for codes 1-6, warn for 7 and 8, error for 9, kDefault otherwise.
ServiceStateSeverity DefaultSeverity(ServiceState state);

class Feature;

class Table {
 public:
  // `clock` must outlive the table and its features.
  explicit Table(base::Clock& clock);
  ~Table();
  Table(const Table&) = delete;
  Table& operator=(const Table&) = delete;

  // A feature in state Uninitialized, replacing any earlier one of that name.
  std::shared_ptr<Feature> Register(std::string_view name, std::string_view description);

  // The publishing loop on a one-second tick queue: publishes the full list
  // 15 s after the start and then after changes (a quiet tick, then 3 s of
  // gathering), retrying 37 s after a failure. `client` may be null (nothing
  // is published). Returns when `ticks` closes. Runs under the fault-tolerant
  // runner in the agent.
  void SendLoop(std::string_view agent, uint64_t host, health::FeaturesPublisher* client,
                base::Chan<base::Time>& ticks);

  // Whether a visible change is waiting to be published.
  bool Changed();

  // One SendLoop, a tick at a time (SendLoop feeds it from the tick queue).
  class Sender {
   public:
    // The first publication is due 15 s after now.
    Sender(Table& table, std::string agent, uint64_t host, health::FeaturesPublisher* client);
    void OnTick(base::Time tick);

   private:
    Table& table_;
    const std::string agent_;
    const uint64_t host_;
    health::FeaturesPublisher* const client_;
    uint32_t next_;
    bool gathering_ = false;
    std::map<std::string, api::AgentFeature> last_sent_;
  };

 private:
  friend class Feature;
  base::Clock& clock_;
  // The feature table mutex: guards every field below and every feature;
  // after a check-in state's.
  base::Mutex mu_;
  std::map<std::string, std::shared_ptr<Feature>> features_ ZI_GUARDED_BY(mu_);
  bool changed_ ZI_GUARDED_BY(mu_) = false;
};

// One feature of a Table (see Table::Register). Shared by the tasks that
// report on it; the table keeps it until a feature of the same name
// replaces it.
class Feature final : public std::enable_shared_from_this<Feature> {
 public:
  // Follows `state`'s changes (replacing its change callback) by the
  // mapping Started->Initializing, OK->Ok, Warn/Error->TemporaryFailure,
  // Timeout->TemporaryFailure "timeout", Unfinished->TemporaryFailure
  // "incorrect or missing db credentials", ExitedOK->Cancelled,
  // ExitedWarn/Exited->Failed.
  void MirrorCheckin(checkin::State& state);
  // What to show instead of Ok; kUninitialized removes the override. Does
  // not re-evaluate the current state. Fault "invalid state" for a state
  // code 0 or above 9 or a severity above 3.
  void OverrideOkState(ServiceState state, ServiceStateSeverity severity, std::string_view extra);
  // Fault "blank attributes not allowed" for an empty key.
  void SetAttribute(std::string_view key, std::string_view value);
  void SetState(ServiceState state);
  // Fault "invalid state" for a state code below 2 or above 9 or a severity
  // above 3. Changing only the extra text changes nothing.
  void SetStateExtra(ServiceState state, ServiceStateSeverity severity, std::string_view extra);
  // SetStateExtra when the current state is `when`; returns whether it was.
  bool SetStateIf(ServiceState when, ServiceState state, ServiceStateSeverity severity,
                  std::string_view extra);
  // SetStateExtra when the current state is not `unless`; returns whether so.
  bool SetStateIfNot(ServiceState unless, ServiceState state, ServiceStateSeverity severity,
                     std::string_view extra);
  // The feature as it would be published now.
  api::AgentFeature Snapshot();
  // Number of state reports so far.
  uint32_t TotalReports();

 private:
  friend class Table;

  struct StateValue {
    ServiceState state = ServiceState::kUninitialized;
    ServiceStateSeverity severity = ServiceStateSeverity::kInfo;
    std::string extra;
  };

  Feature(Table& table, std::string name, std::string description, telemetry::ts::Ts now);

  // For the table's walk over its features: it holds the feature table mutex
  // under its own name, which the analysis cannot match to table_.
  void AssertTableHeld() const ZI_ASSERT_CAPABILITY(table_.mu_) {}

  api::AgentFeature SnapshotLocked() const ZI_REQUIRES(table_.mu_);
  void SetLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra,
                 telemetry::ts::Ts now) ZI_REQUIRES(table_.mu_);

  Table& table_;
  const std::string name_;
  const std::string description_;
  StateValue current_ ZI_GUARDED_BY(table_.mu_);
  StateValue ok_override_ ZI_GUARDED_BY(table_.mu_);  // kUninitialized: no override
  std::optional<std::map<std::string, std::string>> attributes_ ZI_GUARDED_BY(table_.mu_);
  telemetry::ts::Ts state_starting_ts_ ZI_GUARDED_BY(table_.mu_);
  telemetry::ts::Ts state_last_ts_ ZI_GUARDED_BY(table_.mu_);
  uint32_t total_reports_ ZI_GUARDED_BY(table_.mu_) = 0;
};

// Go's %#v rendering of a list of features, for the debug log lines.
std::string DebugRendering(const std::vector<api::AgentFeature>& list);

// The option values that decide the features' initial states.
struct AgentOptions {
  bool disable_sampling = false;
  bool dyn_sample_text = false;
  bool disable_sampling_text = false;
  std::string query_comment_pattern;
  bool security_gateway = false;  // a security gateway client exists
  std::string enable_offhost = "false";
  int64_t get_processlist_secs = 0;
  std::string enable_cloudwatch = "false";
  int64_t get_deadlocks_secs = 0;
  // Which of the features' tasks this build starts. A feature whose task is
  // not started is registered as "Unsupported" (extra text kNotInThisBuild)
  // whatever its options say, so the service never waits for a feature that
  // cannot come up.
  struct Tasks {
    bool sample_sender = true;  // "Query Samples"
    bool query_metrics = true;  // "Query Metrics"
    bool processlist = true;    // "DB Processlist"
    bool deadlocks = true;      // "Deadlocks"
  } tasks;
};

inline constexpr std::string_view kNotInThisBuild = "not started by this build";

struct AgentFeatures {
  std::shared_ptr<Feature> db_connection;
  std::shared_ptr<Feature> query_samples;
  std::shared_ptr<Feature> query_metrics;
  std::shared_ptr<Feature> db_processlist;
  std::shared_ptr<Feature> cloudwatch_metrics;
  std::shared_ptr<Feature> deadlocks;
};

// Registers the agent's six features, in order, with their initial states
// and the attributes of "Query Samples".
AgentFeatures RegisterAgentFeatures(Table& table, const AgentOptions& options);

// The process-wide table (real clock).
Table& Default();
std::shared_ptr<Feature> Register(std::string_view name, std::string_view description);

}  // namespace zi::health::features
