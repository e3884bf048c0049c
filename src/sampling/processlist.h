// The process-list collector ("getProcesslist"): once per poll it reads the
// requests the server is executing and turns them into
//   - activity metrics by session state, login, client address and query
//     (counts, time and per-query wait time, scaled by the poll period),
//   - one digest publication per query seen in a poll,
//   - query samples (with their plan when one can be read) for the running
//     requests the filter chain chooses, and their query tags.
//
// Time per request is the time since its status last changed, capped at one
// second per poll, so a long request adds at most a poll's worth of time per
// poll instead of its whole age again and again.
//
// Sample texts and plans are other people's data: they never appear in a log
// line (only the query identifier does), and the plan lookup passes the
// handle and offsets as parameters, never spliced into the statement.
//
// Thread-safety: a Processlist and its filter chain belong to the one task
// that runs it. The queues, the digest queue, the database handle and the
// check-in state are thread-safe themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "digest/settings.h"
#include "health/checkin.h"
#include "log/logerr.h"
#include "mssql/collector.h"
#include "polytick/polytick.h"
#include "queries/digest_queue.h"
#include "sampling/filter.h"
#include "sampling/querytags.h"
#include "tds/db.h"
#include "telemetry/telemetry.h"

namespace zi::sampling {

inline constexpr std::string_view kProcesslistName = "getProcesslist";
inline constexpr std::string_view kProcesslistAction = "Query processlist";
inline constexpr base::Duration kProcesslistActionThreshold = std::chrono::seconds(4);

// The process-list statement, without the agent's marker comment; the
// database name column and its join only when sampling is on.
std::string ProcesslistSql(bool sampling);
inline constexpr std::string_view kPlanSql =
    "SELECT query_plan FROM sys.dm_exec_text_query_plan(@p1,@p2,@p3) WHERE encrypted=0";

// One row of the process list, reused for every row of a poll. As a filter
// event it is always a plain query without error or warnings.
class SamplingEvent : public filter::Event {
 public:
  base::Time current_time;
  base::Time status_start_time;
  int32_t session_id = 0;
  std::optional<std::string> client_net_address;
  std::string login_name;
  std::optional<std::string> program_name;
  std::string session_status;
  std::string request_status;
  std::optional<std::string> wait_type;
  int64_t wait_time = 0;  // milliseconds
  std::optional<std::string> query_text;
  std::optional<std::string> database_name;
  base::Time start_time;
  std::vector<uint8_t> plan_handle;
  int32_t statement_start_offset = 0;
  int32_t statement_end_offset = 0;
  uint64_t query_id = 0;
  std::vector<digest::Tag> query_tags;

  // Clears the computed identifier and tags.
  void Reset() {
    query_id = 0;
    query_tags.clear();
  }

  std::string Action() const override { return "query"; }
  std::string Database() const override { return database_name.value_or(""); }
  // current_time - start_time; 1000 ns when that is not positive.
  base::Duration Duration() const override;
  std::string Error() const override { return ""; }
  bool IsCursorOp() const override { return false; }
  std::string Origin() const override { return client_net_address.value_or(""); }
  uint64_t QueryID() const override { return query_id; }
  std::vector<digest::Tag> Tags() const override { return query_tags; }
  std::string Text() const override { return query_text.value_or(""); }
  bool TextIsEmpty() const override { return !query_text || query_text->empty(); }
  base::Time Timestamp() const override { return current_time; }
  std::string User() const override { return login_name; }
  uint32_t Warnings() const override { return 0; }
};

// The accumulator of one dimension value.
struct MsStat {
  int64_t count = 0;
  base::Duration time{0};
  std::unordered_map<std::string, base::Duration> wait_times;  // by hashed wait type
};
using Dimension = std::unordered_map<std::string, MsStat>;

inline constexpr int kAddTime = 1;  // count and time
inline constexpr int kAddWait = 2;  // wait time under the hashed wait type
inline constexpr int kAddCount = 0;

// The wait key of a wait type: the first 8 bytes of its MD5, big-endian, as
// 16 lower-case hexadecimal digits.
std::string WaitKey(std::string_view wait_type);

// Adds to the entry of `key` (scrubbed; `default_key` when that comes out
// empty; nothing when both are empty): kAddTime adds `amount` and one
// count, kAddWait adds `amount` under WaitKey(wait_type), anything else
// one count.
void IncrementByDimension(Dimension& m, std::string_view key, std::string_view default_key,
                          int kind, base::Duration amount, std::string_view wait_type);

// The gauges of one dimension, each multiplied by `period`, with the
// dimension's totals; per-query wait times for the dimension "query".
void DumpDimension(std::string_view name, const Dimension& m, int64_t period,
                   telemetry::Sample& sample);

struct ProcesslistParams {
  base::Chan<telemetry::Sample>* sample_queue = nullptr;
  queries::DigestQueue* digests = nullptr;  // null: no digest publication
  int64_t period = 1;                       // get-processlist-secs
  // Both null when sampling is off.
  base::Chan<api::QuerySample>* query_samples = nullptr;
  filter::FilterChain* chain = nullptr;
  int64_t max_sample_length = 4096;
  int64_t max_important_sample_length = 16384;
  base::Chan<QueryTag>* tags = nullptr;  // null: query tags off
  // The host number, marker comment and error reporter's loggers.
  mssql::CollectorEnv env;
  // The digest settings; null: the defaults.
  std::shared_ptr<const digest::Settings> digest;
  // Whether a wait type's time is left out; null: mssql::IsWaitTypeExcluded.
  std::function<bool(std::string_view)> wait_excluded;
  // Starts and stops the "Query processlist" action timer around the query;
  // null: health::action timers with the module defaults.
  std::function<std::function<void()>()> start_action;
};

class Processlist {
 public:
  Processlist(ProcesslistParams params, tds::DB& db, health::checkin::State& state);
  // The scan destinations point into this object.
  Processlist(const Processlist&) = delete;
  Processlist& operator=(const Processlist&) = delete;

  // One poll for the tick at `tick`.
  void Poll(base::Time tick);

  // Polls on every tick until the subscription's queue closes. A period
  // below 1 logs "getProcesslist is disabled" and returns at once.
  void Run(polytick::Subscriber& sub);

  const std::string& QueryText() const { return query_; }
  const std::string& PlanText() const { return plan_query_; }
  log::logerr::ErrorState& Errors() { return *errors_; }

 private:
  bool Sampling() const { return p_.query_samples != nullptr && p_.chain != nullptr; }
  base::Result<void> Row(const tds::RowIter& rows, base::Time tick, Dimension& state,
                         Dimension& users, Dimension& callers, Dimension& query);
  std::string Plan();
  void SendSample(filter::Result r, const std::string& plan);
  void SendTags();

  ProcesslistParams p_;
  tds::DB& db_;
  health::checkin::State& state_;
  const std::string query_;
  const std::string plan_query_;
  std::unique_ptr<log::logerr::ErrorState> errors_;
  SamplingEvent event_;
  std::vector<tds::Dest> dests_;  // into event_, in column order
  std::string digest_buf_;
};

// Builds a Processlist and runs it; see Processlist::Run.
void GetProcesslist(ProcesslistParams params, polytick::Subscriber& sub, tds::DB& db,
                    health::checkin::State& state);

}  // namespace zi::sampling
