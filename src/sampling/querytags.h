// Query tags: the login, client address, database and comment tags of every
// sampled query, published to the service API about once a minute, each
// (query, key, value) triple normally once per process.
//
// TagProcessor holds the state (seen set, batch, counters, metrics); the
// ProcessTags loop feeds it from the tag queue and the tick queue. A send
// runs on its own thread; a send token (a queue of one) lets at most one run
// at a time.
//
// Thread-safety: OnTag and OnTick belong to one task (the ProcessTags loop).
// The send thread touches only the list it was handed, the API client and
// the token. WaitIdle may be called from any thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "sampling/filter.h"
#include "sketch/setbyte.h"
#include "telemetry/telemetry.h"

namespace zi::sampling {

struct QueryTag {
  uint64_t Query = 0;
  std::string Key;
  std::string Value;
};

// Told about every flushed batch.
class ResultReporter {
 public:
  virtual ~ResultReporter() = default;
  virtual void Report(const std::vector<api::Query>& queries) = 0;
};

// Logs "Sent tags for %d queries" at debug level.
class ResultLogger : public ResultReporter {
 public:
  void Report(const std::vector<api::Query>& queries) override;
};

inline constexpr size_t kInitialBatchLimit = 300;
inline constexpr size_t kMaxBatchLimit = 3000;
inline constexpr size_t kBatchLimitStep = 45;  // reaches the maximum after an hour of flushes
inline constexpr base::Duration kFlushInterval = std::chrono::seconds(60);
inline constexpr int64_t kDefaultMaxTagSlots = 1000000;
inline constexpr int64_t kMaxTagSlots = 1000000;

struct TagParams {
  std::shared_ptr<api::Client> api;                       // null: nothing is sent
  ResultReporter* reporter = nullptr;                     // null: none
  std::string agent;                                      // names the metrics
  base::Chan<telemetry::Sample>* sample_queue = nullptr;  // null: no metrics
  uint64_t host = 0;                                      // stamped on metric samples
  std::set<std::string> allow;                            // tag-allowlist
  std::set<std::string> deny;                             // tag-denylist
  int64_t max_tag_slots = kDefaultMaxTagSlots;
  bool dry_run = false;
  base::Clock* clock = nullptr;  // null: the real clock
  filter::RandomSource random;   // null: the process source
};

class TagProcessor {
 public:
  ~TagProcessor();
  TagProcessor(const TagProcessor&) = delete;
  TagProcessor& operator=(const TagProcessor&) = delete;

  void OnTag(const QueryTag& tag);
  void OnTick(base::Time tick);
  // Waits until no send is running.
  void WaitIdle();

  // The metric name for `suffix` ("new.tput", ...).
  std::string MetricName(std::string_view suffix) const;
  size_t BatchLimit() const { return batch_limit_; }
  size_t BatchCount() const { return batch_count_; }
  base::Time NextFlush() const { return next_flush_; }

 private:
  friend base::Result<std::unique_ptr<TagProcessor>> NewTagProcessor(TagParams params);
  TagProcessor(TagParams params, sketch::setbyte::Sketch seen);
  void Flush();

  TagParams p_;
  base::Clock& clock_;
  filter::RandomSource random_;
  const std::string prefix_;
  sketch::setbyte::Sketch seen_;

  std::unordered_map<uint64_t, std::vector<QueryTag>> batch_;
  size_t batch_count_ = 0;
  size_t batch_limit_ = kInitialBatchLimit;
  base::Time next_flush_;

  uint64_t definitely_seen_ = 0;
  uint64_t perhaps_seen_ = 0;
  uint64_t never_seen_ = 0;
  uint64_t discarded_ = 0;
  telemetry::Sample pending_;

  base::Chan<int> token_{1};
  std::thread sender_;
};

// Errors: a max-tag-slots outside 1..kMaxTagSlots, naming the value.
base::Result<std::unique_ptr<TagProcessor>> NewTagProcessor(TagParams params);

// PUT /queries with the records; failures are logged as warnings.
void SendTags(const std::vector<api::Query>& queries, api::Client& api);

// Runs until either queue is closed, then waits for a running send.
void ProcessTags(TagProcessor& processor, base::Chan<QueryTag>& tags,
                 base::Chan<base::Time>& ticks);

}  // namespace zi::sampling
