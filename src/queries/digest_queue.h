// DigestQueue: publishes each new query digest to the service API once.
//
// Callers (the query identifier provider, the process-list collector) offer
// records with QueueQueryDigest, which never blocks. The queue remembers the
// identifiers it has accepted in a bounded LRU set, so a digest is sent again
// only after it was forgotten (LRU full, or its publication failed while the
// backlog was large). A sender task moves records into a pending list on each
// tick and sends them with PUT /queries in batches that grow while the
// service keeps up and shrink when it fails.
//
// Thread-safety: QueueQueryDigest, Close and String may be called from any
// thread. dict_mu_ guards the LRU and serialises the lookup, the
// non-blocking put and the remembering as one step; the sender takes it only
// to forget identifiers after a failure. The pending list belongs to the
// sender task. The logger's lock is taken inside dict_mu_ never.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "health/checkin.h"
#include "queries/u64lru.h"

namespace zi::queries {

enum QueueStatus : uint8_t {
  StatusQueued = 1,     // queued and remembered
  StatusSkipped = 2,    // already known, no queue, id 0 or empty digest
  StatusQueueFull = 3,  // the queue was full; not remembered
};

inline constexpr std::string_view kSenderName = "SendDigestsToAPI";
inline constexpr size_t kDefaultQueueSize = 500;
inline constexpr size_t kInitialBatchSize = 64;
inline constexpr int64_t kMaxQuerySlots = 1000000;

// The part of the service API the queue needs.
class QueryApi {
 public:
  virtual ~QueryApi() = default;
  virtual api::Outcome BulkCreate(const std::vector<api::Query>& queries) = 0;
};

// QueryApi over the service API client's query service.
class ServiceQueryApi : public QueryApi {
 public:
  explicit ServiceQueryApi(std::shared_ptr<api::Client> client) : client_(std::move(client)) {}
  api::Outcome BulkCreate(const std::vector<api::Query>& queries) override {
    return client_->Queries().BulkCreate(queries);
  }

 private:
  std::shared_ptr<api::Client> client_;
};

// The LRU capacity for a `max-query-slots` value, between 1 and
// kMaxQuerySlots. The list and its index are allocated whole when the queue
// is built, so the bound keeps a configuration value from claiming gigabytes
// up front, as the sketch sizes are bounded. Anything else is a
// configuration error naming the value.
base::Result<uint32_t> LruCapacityFromOption(int64_t max_query_slots);
// The same for start-up: a bad value is a fatal configuration error (one
// FATAL line naming the value, exit code 1).
uint32_t MustLruCapacity(int64_t max_query_slots);

class DigestQueue {
 public:
  struct Params {
    size_t queue_size = kDefaultQueueSize;
    uint32_t lru_capacity = 20000;
    int obfuscation = 0;  // query-obfuscation: 0 raw, 1 digest, 2 checksum
    std::shared_ptr<QueryApi> api;
    base::Chan<base::Time>* ticks = nullptr;     // must outlive the queue
    std::function<void()> quit;                  // called when the sender stops
    health::checkin::Table* checkins = nullptr;  // required
  };

  ~DigestQueue();
  DigestQueue(const DigestQueue&) = delete;
  DigestQueue& operator=(const DigestQueue&) = delete;

  QueueStatus QueueQueryDigest(api::Query q);
  // Closes the queue: the sender sends everything pending in one call and
  // stops. The sender does the same when its tick queue closes. Idempotent.
  void Close();
  // Waits for the sender task to end (after Close or the tick queue closing).
  void Wait();
  // "queue[%d]:%d lru[%d]:{%s}"
  std::string String();

  // Observability for tests and diagnostics.
  size_t BatchSize();
  // Number of ticks the sender has finished handling; WaitForPasses blocks
  // until at least n are done or the sender has exited.
  uint64_t Passes();
  void WaitForPasses(uint64_t n);

 private:
  friend base::Result<std::unique_ptr<DigestQueue>> NewDigestQueue(Params params);
  DigestQueue(Params params, queries::Lru lru);
  void Run();
  // Moves waiting records into pending; false when the queue is closed.
  bool Drain(std::vector<api::Query>& pending, bool unbounded);
  api::Query Take(api::Query q) const;
  base::Result<void> FlushQueries(const std::vector<api::Query>& batch);
  void PassDone();

  const size_t queue_size_;
  const int obfuscation_;
  std::shared_ptr<QueryApi> api_;
  base::Chan<base::Time>* ticks_;
  std::function<void()> quit_;
  health::checkin::Table* checkins_;

  base::Chan<api::Query> digest_chan_;
  base::Signal closed_;

  base::Mutex dict_mu_;  // guards dict_; before digest_chan_'s own (TrySend and Len run under it)
  queries::Lru dict_ ZI_GUARDED_BY(dict_mu_);

  base::Mutex stat_mu_;  // guards batch_size_, passes_, exited_; leaf
  std::condition_variable stat_cv_;
  size_t batch_size_ ZI_GUARDED_BY(stat_mu_) = kInitialBatchSize;
  uint64_t passes_ ZI_GUARDED_BY(stat_mu_) = 0;
  bool exited_ ZI_GUARDED_BY(stat_mu_) = false;

  std::shared_ptr<health::checkin::State> state_;
  std::thread sender_;
};

// Builds the queue and starts its sender on params.ticks. Errors: an LRU
// capacity of 0 ("invalid list capacity"), a queue size of 0, no API or no
// tick queue.
base::Result<std::unique_ptr<DigestQueue>> NewDigestQueue(DigestQueue::Params params);

}  // namespace zi::queries

namespace zi::queries {
// QueueQueryDigest on a queue that may be absent (sampling or digests off):
// StatusSkipped when `queue` is null.
inline QueueStatus QueueQueryDigest(DigestQueue* queue, api::Query q) {
  return queue == nullptr ? StatusSkipped : queue->QueueQueryDigest(std::move(q));
}
}  // namespace zi::queries
