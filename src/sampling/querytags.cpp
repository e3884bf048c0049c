/*
 * Filters incoming tags, drops those already seen, groups the rest by query and posts each batch
 * from a background thread. ProcessTags gives tags to OnTag, which fills the batch, and ticks to
 * OnTick, which decides when Flush may run and publishes the counters. The batch and counters have
 * no lock because the loop's task alone touches them. Flush must be entered holding the token; it
 * passes the token to the send thread, or puts it back itself when there is nothing to send.
 */
#include "sampling/querytags.h"

#include <algorithm>

#include "log/log.h"
#include "telemetry/ts.h"

namespace zi::sampling {

void ResultLogger::Report(const std::vector<api::Query>& queries) {
  log::Debugf("Sent tags for %d queries", queries.size());
}

base::Result<std::unique_ptr<TagProcessor>> NewTagProcessor(TagParams params) {
  if (params.max_tag_slots < 1 || params.max_tag_slots > kMaxTagSlots) {
    return base::Fail("invalid max-tag-slots " + std::to_string(params.max_tag_slots) +
                          ": must be between 1 and " + std::to_string(kMaxTagSlots),
                      base::ErrorKind::kInvalidArgument);
  }
  auto seen = sketch::setbyte::NewSketch(params.max_tag_slots);
  // The constructor is private, so std::make_unique could not reach it; this friend function calls
  // new itself.
  return std::unique_ptr<TagProcessor>(new TagProcessor(std::move(params), std::move(seen)));
}

TagProcessor::TagProcessor(TagParams params, sketch::setbyte::Sketch seen)
    : p_(std::move(params)),
      clock_(p_.clock != nullptr ? *p_.clock : base::Clock::Real()),
      random_(p_.random ? p_.random : filter::ProcessRandom()),
      prefix_("agents." + telemetry::ScrubMetricNameComponent(p_.agent) + ".querytag."),
      seen_(std::move(seen)),
      next_flush_(clock_.Now() + kFlushInterval) {
  // The token starts in its queue, meaning that no send is running; without it the first flush
  // would never start.
  token_.TrySend(1);
}

// The send thread uses token_ through this, so it must have ended before the members are
// destroyed.
TagProcessor::~TagProcessor() {
  WaitIdle();
  if (sender_.joinable()) sender_.join();
}

std::string TagProcessor::MetricName(std::string_view suffix) const {
  return prefix_ + std::string(suffix);
}

void TagProcessor::WaitIdle() {
  auto t = token_.Recv();
  if (t) token_.TrySend(*t);
}

void TagProcessor::OnTag(const QueryTag& tag) {
  // A non-empty allow list decides alone; the deny list is then ignored.
  if (!p_.allow.empty()) {
    if (!p_.allow.contains(tag.Key)) return;
  } else if (p_.deny.contains(tag.Key)) {
    return;
  }
  // Tested before the sketch is updated, so a tag discarded for lack of room is not marked as seen
  // and can be taken when it comes again.
  if (batch_count_ >= batch_limit_) {
    discarded_++;
    return;
  }
  switch (seen_.Update(std::to_string(tag.Query) + ":" + tag.Key + ":" + tag.Value)) {
    case sketch::set::kPresent:
      definitely_seen_++;
      return;
    // An uncertain answer counts as new: a repeated tag is preferred to a lost one.
    case sketch::set::kUnknown:
      perhaps_seen_++;
      break;
    default:
      never_seen_++;
      break;
  }
  batch_[tag.Query].push_back(tag);
  batch_count_++;
}

void TagProcessor::Flush() {
  // The factor spreads flushes around a minute: a random value of 0 gives 54 s, 0.5 gives 60 s and
  // 1 gives 66 s.
  next_flush_ = clock_.Now() + std::chrono::duration_cast<base::Duration>(
                                   std::chrono::duration<double>(60.0 * (0.9 + random_() / 5)));
  if (batch_limit_ < kMaxBatchLimit) batch_limit_ += kBatchLimitStep;

  std::vector<uint64_t> ids;
  for (const auto& [id, tags] : batch_) {
    if (id != 0) ids.push_back(id);  // 0 is no query
  }
  std::sort(ids.begin(), ids.end());
  std::vector<api::Query> list;
  for (uint64_t id : ids) {
    api::Query q;
    q.id = id;
    q.tags.emplace();
    // Several values of one key collect under that key, in arrival order.
    for (const auto& t : batch_[id]) (*q.tags)[t.Key].push_back(t.Value);
    list.push_back(std::move(q));
  }
  // Includes tags of query 0, which are left out of the list.
  const size_t count = batch_count_;
  batch_.clear();
  batch_count_ = 0;

  if (p_.reporter != nullptr) p_.reporter->Report(list);
  if (p_.sample_queue != nullptr) {
    pending_.Put(MetricName("new.tput"), static_cast<double>(count), telemetry::kGauge);
  }
  if (p_.api && !p_.dry_run && !list.empty()) {
    // Assigning to a std::thread that is still joinable would terminate the process.
    if (sender_.joinable()) sender_.join();  // finished: it returned the token
    sender_ = std::thread([this, list = std::move(list), api = p_.api] {
      SendTags(list, *api);
      token_.TrySend(1);
    });
  } else {
    token_.TrySend(1);
  }
}

void TagProcessor::OnTick(base::Time tick) {
  // With an empty batch the due time stays in the past, so the first tag after a quiet spell
  // leaves on the next tick.
  if (clock_.Now() > next_flush_ && batch_count_ > 0) {
    if (token_.TryRecv()) {
      Flush();
    } else if (p_.sample_queue != nullptr) {
      // The batch is kept while the previous send runs, and the next tick tries again.
      pending_.Put(MetricName("send_wait.tput"), 1, telemetry::kGauge);
    }
  }
  if (p_.sample_queue == nullptr) return;
  struct Counter {
    const char* suffix;
    uint64_t* value;
  } counters[] = {{"sketch.definitely_seen.tput", &definitely_seen_},
                  {"sketch.perhaps_seen.tput", &perhaps_seen_},
                  {"sketch.never_seen.tput", &never_seen_},
                  {"discarded.tput", &discarded_}};
  for (const auto& c : counters) {
    if (*c.value == 0) continue;
    pending_.Put(MetricName(c.suffix), static_cast<double>(*c.value), telemetry::kGauge);
    *c.value = 0;
  }
  if (pending_.GetNumMetrics() > 0) {
    pending_.Host = p_.host;
    pending_.Timestamp = static_cast<telemetry::ts::Ts>(
        std::chrono::duration_cast<std::chrono::seconds>(tick.time_since_epoch()).count());
    p_.sample_queue->Send(std::move(pending_));
    pending_ = telemetry::Sample{};
  }
}

void SendTags(const std::vector<api::Query>& queries, api::Client& api) {
  api::Outcome out = api.Queries().BulkCreate(queries);
  if (out.error) log::Warn("can't update tags:", *out.error);
  if (out.response && out.response->status_code != 200) {
    log::Warn("can't update tags: HTTP", out.response->status_code);
  }
}

void ProcessTags(TagProcessor& processor, base::Chan<QueryTag>& tags,
                 base::Chan<base::Time>& ticks) {
  for (;;) {
    std::optional<QueryTag> tag;
    std::optional<base::Time> tick;
    int which = base::Select({base::OnRecv(tags, tag), base::OnRecv(ticks, tick)});
    if (which == 0) {
      // An empty optional from the chosen receive means that its queue has closed.
      if (!tag) break;
      processor.OnTag(*tag);
    } else {
      if (!tick) break;
      processor.OnTick(*tick);
    }
  }
  processor.WaitIdle();
}

}  // namespace zi::sampling
