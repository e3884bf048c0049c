/*
 * Passes an event through an ordered list of filters, where each one receives the bits gathered so
 * far and returns an amended set. BuildChain fixes the order: eligibility, then the filters that
 * grant SAMPLE, then the per-minute cap, then the removal of whatever lacks SAMPLE, and last the
 * user's patterns. The probability and limit filters carry sketches and budgets from one Check to
 * the next, so calling Check has side effects and is not repeatable.
 */
#include "sampling/filter.h"

#include <re2/re2.h>

#include <random>

#include "base/hash.h"
#include "base/mutex.h"
#include "log/log.h"

namespace zi::sampling::filter {

// Names come from the accessors, not from the raw bits: IMPORTANT with UNIMPORTANT (0x24) prints
// [IMPORTANT], because Unimportant() yields to IMPORTANT.
std::string Result::String() const {
  if (bits_ == 0) return "[PASSTHROUGH]";
  std::string out;
  auto add = [&](bool on, std::string_view name) {
    if (!on) return;
    if (!out.empty()) out += '|';
    out += name;
  };
  add(Drop(), "DROP");
  add(Sample(), "SAMPLE");
  add(Important(), "IMPORTANT");
  add(Unimportant(), "UNIMPORTANT");
  add(Audit(), "AUDIT");
  add(RateLimited(), "RATELIMITED");
  return "[" + out + "]";
}

Result FilterChain::Check(base::Time t, const Event& e) {
  Result r;
  for (const auto& f : filters_) {
    r = f->Check(t, e, r);
    // Later filters are not called for a dropped event, so it uses up none of their budgets and
    // leaves their sketches alone.
    if (r.Drop()) break;
  }
  return r;
}

uint64_t MalformedQueryID() {
  static const uint64_t id = base::QueryId("malformed query");
  return id;
}

RandomSource ProcessRandom() {
  struct Shared {
    base::Mutex mu;  // guards gen; leaf
    std::mt19937_64 gen ZI_GUARDED_BY(mu){std::random_device{}()};
  };
  // Allocated once and not freed, so the returned function still works while static objects are
  // being destroyed at exit.
  static auto* shared = new Shared();
  return [] {
    base::MutexLock lock(shared->mu);
    return std::uniform_real_distribution<double>(0.0, 1.0)(shared->gen);
  };
}

RandomSource SeededRandom(uint64_t seed) {
  // Copies of the returned function share this one generator and advance the same sequence; there
  // is no lock around it.
  auto gen = std::make_shared<std::mt19937_64>(seed);
  return [gen] { return std::uniform_real_distribution<double>(0.0, 1.0)(*gen); };
}

}  // namespace zi::sampling::filter

namespace zi {

namespace {
uint32_t UnixSeconds(base::Time t) {
  return static_cast<uint32_t>(
      std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count());
}
}  // namespace

namespace sampling::filter::eligible {
filter::Result EligibleFilter::Check(base::Time, const filter::Event& e, filter::Result r) {
  const std::string action = e.Action();
  if ((action != "query" && action != "execute") || e.IsCursorOp()) return r.With(filter::DROP);
  // An empty text does not end the check: a later filter can still add IMPORTANT, which overrides
  // this mark.
  if (e.TextIsEmpty()) r = r.With(filter::UNIMPORTANT);
  for (const auto& tag : e.Tags()) {
    // The agent's own statements carry this marker comment.
    if (tag.Name == "kxopts" && tag.Value == "sampleexplain") return r.With(filter::DROP);
  }
  return r;
}
}  // namespace sampling::filter::eligible

namespace sampling::filter::long_running {
filter::Result LongRunningFilter::Check(base::Time, const filter::Event& e, filter::Result r) {
  const base::Duration d = e.Duration();
  // The comparison is strict: with a threshold of 1.0, a duration of exactly one second does not
  // qualify.
  if (threshold_ < std::chrono::duration<double>(d).count()) {
    return r.With(filter::SAMPLE | filter::IMPORTANT);
  }
  // 1000 ns is what an event reports when it does not know its duration.
  if (d == base::Duration(0) || d == base::Duration(1000)) return r.With(filter::UNIMPORTANT);
  return r;
}
}  // namespace sampling::filter::long_running

namespace sampling::filter::probability {
ProbabilityFilter::ProbabilityFilter(double sample_interval, int64_t slots,
                                     filter::RandomSource random)
    : sample_interval_(sample_interval),
      sketch_(sketch::lastseen32::NewSketch(slots)),
      random_(random ? std::move(random) : filter::ProcessRandom()) {}

// The chance grows with the time since the family was last considered. With an interval of 360 and
// 90 seconds elapsed, the ratio 0.25 passes when the draw is at least 0.75, a quarter of the time.
// Draws stay below 1, so 1 - draw lies in (0, 1] and a ratio of 1 or more passes for any draw.
filter::Result ProbabilityFilter::Check(base::Time t, const filter::Event& e, filter::Result r) {
  const uint64_t q = e.QueryID();
  const uint32_t last = sketch_.Get(q);
  const uint32_t now = UnixSeconds(t);
  const uint32_t elapsed = now - last;  // modulo 2^32
  // Returning here skips Record, so an unimportant event inside the interval does not restart the
  // family's clock.
  if (last == now || (r.Unimportant() && static_cast<double>(elapsed) < sample_interval_)) {
    return r;
  }
  if (static_cast<double>(elapsed) / sample_interval_ >= 1.0 - random_()) {
    // The budget refills when the clock second changes. Once it is spent, a family that wins its
    // draw gets no SAMPLE but is still recorded below.
    if (rate_limit_time_ != now) {
      rate_limit_time_ = now;
      rate_limit_remaining_ = kPerSecondBudget;
    }
    if (rate_limit_remaining_ > 0) {
      rate_limit_remaining_--;
      r = r.With(filter::SAMPLE);
    }
  }
  // Recorded whether or not SAMPLE was granted, so elapsed counts from the last consideration. A
  // family seen every 10 seconds at interval 360 gets a chance of 10/360 each time, about one
  // sample per 360 seconds.
  sketch_.Record(q, now);
  return r;
}
}  // namespace sampling::filter::probability

namespace sampling::filter::query_error {
filter::Result ErrorFilter::Check(base::Time, const filter::Event& e, filter::Result r) {
  // Tested before the malformed-query case, so an event with an error or a warning is kept even if
  // its text is empty.
  if (!e.Error().empty() || e.Warnings() > 0) return r.With(filter::SAMPLE | filter::IMPORTANT);
  if (e.QueryID() == filter::MalformedQueryID()) {
    return e.TextIsEmpty() ? r.With(filter::DROP) : r.With(filter::SAMPLE | filter::IMPORTANT);
  }
  return r;
}
}  // namespace sampling::filter::query_error

namespace sampling::filter::limit {
LimitFilter::LimitFilter(uint32_t max)
    : sampled_(sketch::lastseen32::NewSketch(max)), remaining_(max), max_(max) {}

// Samples without IMPORTANT pass through uncounted. The window is a fixed clock minute, not a
// sliding one: seconds 120 to 179 all give minute 2, and the full budget returns at second 180.
filter::Result LimitFilter::Check(base::Time t, const filter::Event& e, filter::Result r) {
  if (!r.Sample() || !r.Important()) return r;
  const uint32_t minute = UnixSeconds(t) / 60;
  const uint64_t q = e.QueryID();
  if (last_ != minute) {
    last_ = minute;
    remaining_ = max_;
  } else if (remaining_ == 0) {
    log::Debugf("rate limiting sample for %016x/%s", q, e.Action());
    return r.Without(filter::SAMPLE).With(filter::RATELIMITED);
  }
  // The sketch stores minutes here, so equality means this family already had its sample in the
  // current minute. A repeat leaves remaining_ untouched.
  if (sampled_.Get(q) == last_) return r.Without(filter::SAMPLE).With(filter::RATELIMITED);
  sampled_.Record(q, last_);
  remaining_--;
  return r;
}

std::shared_ptr<filter::Filter> New(int64_t max) {
  if (max <= 0) return std::make_shared<filter::DummyFilter>();
  return std::make_shared<LimitFilter>(static_cast<uint32_t>(max));
}
}  // namespace sampling::filter::limit

namespace sampling::filter::drop_unsampled {
filter::Result DropUnsampledFilter::Check(base::Time, const filter::Event&, filter::Result r) {
  // This also drops events whose SAMPLE bit the limit filter removed, so the pattern expressions
  // run just on events chosen as samples.
  return r.Sample() ? r : r.With(filter::DROP);
}
}  // namespace sampling::filter::drop_unsampled

namespace sampling::filter::pattern {
// Defined here because the header only forward-declares RE2, and destroying the unique_ptr members
// needs the complete type.
PatternFilter::~PatternFilter() = default;

filter::Result PatternFilter::Check(base::Time, const filter::Event& e, filter::Result r) {
  return CanSample(e.Text()) ? r : r.With(filter::DROP);
}

bool PatternFilter::CanSample(std::string_view text) const {
  if (blacklist_ && RE2::PartialMatch(text, *blacklist_)) return false;
  return !whitelist_ || RE2::PartialMatch(text, *whitelist_);
}

base::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                 std::string_view blacklist) {
  // The constructor is private and New is a friend, so plain new works where make_shared would
  // not.
  std::shared_ptr<PatternFilter> f(new PatternFilter());
  struct Item {
    std::string_view expr;
    std::unique_ptr<re2::RE2>* slot;
    const char* what;
  } items[] = {{whitelist, &f->whitelist_, "Invalid whitelist pattern: "},
               {blacklist, &f->blacklist_, "Invalid blacklist pattern: "}};
  for (auto& it : items) {
    // An empty expression leaves its slot null, which CanSample reads as no restriction from that
    // side.
    if (it.expr.empty()) continue;
    RE2::Options opts;
    opts.set_log_errors(false);
    auto re = std::make_unique<re2::RE2>(it.expr, opts);
    if (!re->ok()) return base::Fail(it.what + re->error(), base::ErrorKind::kInvalidArgument);
    *it.slot = std::move(re);
  }
  return f;
}
}  // namespace sampling::filter::pattern

namespace sampling {
base::Result<filter::FilterChain> BuildChain(
    const ChainOptions& options, std::shared_ptr<filter::pattern::PatternFilter> pattern,
    filter::RandomSource random) {
  if (!pattern) throw base::Fault("BuildChain without a pattern filter");
  struct Bound {
    const char* option;
    int64_t value;
  } bounds[] = {{"max-sample-slots", options.max_sample_slots},
                {"sample-rate-limit", options.sample_rate_limit}};
  // Both values size a sketch, so they are checked before any filter is built; the bound also
  // keeps the limit filter's cast to 32 bits from losing digits.
  for (const auto& b : bounds) {
    if (b.value > kMaxSketchSlots) {
      return base::Fail(std::string("invalid ") + b.option + " " + std::to_string(b.value) +
                            ": at most " + std::to_string(kMaxSketchSlots),
                        base::ErrorKind::kInvalidArgument);
    }
  }
  std::vector<std::shared_ptr<filter::Filter>> chain;
  chain.push_back(std::make_shared<filter::eligible::EligibleFilter>());
  if (options.sample_min_family_time > 0) {
    chain.push_back(
        std::make_shared<filter::long_running::LongRunningFilter>(options.sample_min_family_time));
  }
  // The lower bound of 1 keeps the filter's division by the interval away from zero. Without this
  // filter, SAMPLE comes from the long-running and error filters alone.
  if (options.sample_interval >= 1 && options.max_sample_slots > 0) {
    chain.push_back(std::make_shared<filter::probability::ProbabilityFilter>(
        options.sample_interval, options.max_sample_slots, std::move(random)));
  }
  // Placed after the probability filter so that errors gain SAMPLE whatever the draw was, and
  // before the limit filter so that they count against its cap.
  chain.push_back(std::make_shared<filter::query_error::ErrorFilter>());
  if (options.sample_rate_limit > 0) chain.push_back(filter::limit::New(options.sample_rate_limit));
  chain.push_back(std::make_shared<filter::drop_unsampled::DropUnsampledFilter>());
  chain.push_back(std::move(pattern));
  return filter::FilterChain(std::move(chain));
}
}  // namespace sampling

}  // namespace zi
