/*
 * Moves query digests from calling threads to the service API without making the callers wait for
 * the network. QueueQueryDigest filters by the remembered ids and puts new records on a bounded
 * channel; on each tick the sender thread in Run drains that channel into its own pending list and
 * hands at most one batch to FlushQueries. The two sides share the channel and the id set, while a
 * second mutex covers the progress figures that BatchSize, Passes and WaitForPasses read.
 * NewDigestQueue checks its parameters before starting the thread, and the destructor closes the
 * queue before joining it.
 */
#include "queries/digest_queue.h"

#include <algorithm>

#include "base/format.h"
#include "log/log.h"

namespace zi::queries {

base::Result<uint32_t> LruCapacityFromOption(int64_t max_query_slots) {
  if (max_query_slots <= 0 || max_query_slots > kMaxQuerySlots) {
    return base::Fail("invalid max-query-slots " + std::to_string(max_query_slots) +
                          ": must be between 1 and " + std::to_string(kMaxQuerySlots),
                      base::ErrorKind::kInvalidArgument);
  }
  return static_cast<uint32_t>(max_query_slots);
}

uint32_t MustLruCapacity(int64_t max_query_slots) {
  auto r = LruCapacityFromOption(max_query_slots);
  if (!r) log::Fatalln(r.error().message());
  return *r;
}

base::Result<std::unique_ptr<DigestQueue>> NewDigestQueue(DigestQueue::Params params) {
  auto lru = queries::Lru::New(params.lru_capacity);
  if (!lru) return std::unexpected(lru.error());
  if (params.queue_size == 0) {
    return base::Fail("invalid digest queue size 0", base::ErrorKind::kInvalidArgument);
  }
  if (!params.api)
    return base::Fail("digest queue without an API", base::ErrorKind::kInvalidArgument);
  if (params.ticks == nullptr) {
    return base::Fail("digest queue without a tick queue", base::ErrorKind::kInvalidArgument);
  }
  if (params.checkins == nullptr) {
    return base::Fail("digest queue without a check-in table", base::ErrorKind::kInvalidArgument);
  }
  std::unique_ptr<DigestQueue> q(new DigestQueue(std::move(params), std::move(*lru)));
  // Set before the thread starts, so Run can read state_ without a lock. The thread holds a bare
  // pointer to the queue, which the join in the destructor keeps valid.
  q->state_ = q->checkins_->StartWithTimeout(kSenderName, base::Duration(0));
  q->sender_ = std::thread([p = q.get()] { p->Run(); });
  return q;
}

DigestQueue::DigestQueue(Params params, queries::Lru lru)
    : queue_size_(params.queue_size),
      obfuscation_(params.obfuscation),
      api_(std::move(params.api)),
      ticks_(params.ticks),
      quit_(std::move(params.quit)),
      checkins_(params.checkins),
      digest_chan_(params.queue_size),
      dict_(std::move(lru)) {}

DigestQueue::~DigestQueue() {
  Close();
  Wait();
}

void DigestQueue::Wait() {
  // A thread cannot join itself, so a call from the sender, for example through quit_, returns at
  // once. After the first join the thread is no longer joinable and a repeated Wait does nothing.
  if (sender_.joinable() && sender_.get_id() != std::this_thread::get_id()) sender_.join();
}

QueueStatus DigestQueue::QueueQueryDigest(api::Query q) {
  if (q.id == 0 || q.digest.empty()) return StatusSkipped;
  base::MutexLock lock(dict_mu_);
  if (dict_.Contains(q.id)) {
    dict_.Push(q.id);  // refresh as most recently used
    return StatusSkipped;
  }
  // The id is copied because q is moved away. It is remembered only after the put succeeds;
  // otherwise a refused record would be skipped on later offers although it was never queued.
  const uint64_t id = q.id;
  if (!digest_chan_.TrySend(std::move(q))) return StatusQueueFull;
  dict_.Push(id);
  return StatusQueued;
}

void DigestQueue::Close() {
  // The queue closes before the sender is woken, so nothing can be put on it
  // after the sender's final drain.
  digest_chan_.Close();
  closed_.Fire();
}

std::string DigestQueue::String() {
  base::MutexLock lock(dict_mu_);
  return base::Sprintf("queue[%d]:%d lru[%d]:{%s}", queue_size_, digest_chan_.Len(),
                       dict_.Capacity(), dict_.String());
}

size_t DigestQueue::BatchSize() {
  base::MutexLock lock(stat_mu_);
  return batch_size_;
}

uint64_t DigestQueue::Passes() {
  base::MutexLock lock(stat_mu_);
  return passes_;
}

void DigestQueue::WaitForPasses(uint64_t n) {
  base::UniqueLock lock(stat_mu_);
  // exited_ also ends the wait, since a stopped sender will never reach a higher pass count.
  stat_cv_.wait(lock.native(), [&]() ZI_REQUIRES(stat_mu_) { return passes_ >= n || exited_; });
}

void DigestQueue::PassDone() {
  base::MutexLock lock(stat_mu_);
  passes_++;
  stat_cv_.notify_all();
}

api::Query DigestQueue::Take(api::Query q) const {
  // Checksum mode: only identifiers leave the host.
  if (obfuscation_ > 1) q.digest.clear();
  return q;
}

bool DigestQueue::Drain(std::vector<api::Query>& pending, bool unbounded) {
  // The bound counts records left from earlier ticks: with a queue size of 500 and 200 still
  // pending, at most 300 more are taken and the rest wait in the channel.
  while (unbounded || pending.size() < queue_size_) {
    auto q = digest_chan_.TryRecv();
    if (!q) return !digest_chan_.Closed();
    pending.push_back(Take(std::move(*q)));
  }
  return !digest_chan_.Closed() || digest_chan_.Len() > 0;
}

base::Result<void> DigestQueue::FlushQueries(const std::vector<api::Query>& batch) {
  // An empty batch counts as success, so a shutdown with nothing pending reports Ok.
  if (batch.empty()) return {};
  if (log::Enabled(log::LogLevel::kDebug)) {
    std::string ids = "[";
    // A batch of 64 logs six ids and then "...(58 more)".
    const size_t shown = std::min<size_t>(batch.size(), 6);
    for (size_t i = 0; i < shown; i++) {
      if (i > 0) ids += ' ';
      ids += base::Sprintf("%016x", batch[i].id);
    }
    if (batch.size() > shown) ids += base::Sprintf(" ...(%d more)", batch.size() - shown);
    ids += "]";
    log::Debugf("-> QueryAPI: %s", ids);
  }
  api::Outcome out = api_->BulkCreate(std::vector<api::Query>(batch));
  if (!out.ok()) {
    log::Warnf("error sending %d digests to the API: %v", batch.size(), *out.error);
    return std::unexpected(*out.error);
  }
  log::Debugf("Sent %d Digests to the API without error", batch.size());
  return {};
}

void DigestQueue::Run() {
  auto& state = state_;
  std::vector<api::Query> pending;
  pending.reserve(queue_size_);
  size_t batch = kInitialBatchSize;
  int streak = 0;

  auto finish = [&] {
    if (quit_) quit_();
    state->Exit();
    base::MutexLock lock(stat_mu_);
    // Set after quit_ and Exit, so a waiter released by this flag finds both done.
    exited_ = true;
    stat_cv_.notify_all();
  };

  for (;;) {
    std::optional<base::Time> tick;
    int which = base::Select({base::OnRecv(*ticks_, tick), closed_.Case()});
    if (which == 1 || !tick) {
      // Closed, or the ticks ended. At shutdown the ticker stops before
      // anyone closes this queue, so the end of the ticks is the last chance
      // to send. The queue is closed first: nothing can be accepted after
      // the final drain, and everything accepted before it goes out in one
      // call (or is reported as failed), never dropped without a line.
      Close();
      Drain(pending, true);
      auto r = FlushQueries(pending);
      if (r) {
        state->Ok();
      } else {
        state->Error(r.error().message());
      }
      pending.clear();
      break;
    }

    Drain(pending, false);
    if (pending.empty()) {
      PassDone();
      continue;
    }
    const size_t n = std::min(batch, pending.size());
    std::vector<api::Query> first(pending.begin(), pending.begin() + n);
    auto r = FlushQueries(first);
    if (r) {
      state->Ok();
      pending.erase(pending.begin(), pending.begin() + n);
      if (n < batch) {
        // The batch doubles after three full batches in a row if more than another batch is still
        // pending: 64 becomes 128 on the third success with at least 65 records left. A partly
        // filled batch restarts the count.
        streak = 0;
      } else if (++streak > 2 && pending.size() > batch) {
        batch *= 2;
        streak = 0;
      }
    } else {
      state->Error(r.error().message());
      // A smaller backlog stays pending with its ids remembered and is retried on the next tick.
      // For a queue size of 500, 250 records are kept and 251 are forgotten.
      if (pending.size() > queue_size_ / 2) {
        // A backlog this large would only grow: forget it so the digests are
        // offered again when next seen.
        base::MutexLock lock(dict_mu_);
        for (const auto& q : pending) dict_.Evict(q.id);
        pending.clear();
      }
      // Halving stops at 1, because a batch of 0 would send nothing and still count as a success.
      batch = std::max<size_t>(1, batch / 2);
      streak = 0;
    }
    {
      base::MutexLock lock(stat_mu_);
      batch_size_ = batch;
    }
    PassDone();
  }
  finish();
}

}  // namespace zi::queries
