// The sample filter chain: decides which running queries become query
// samples.
//
// Each filter looks at a candidate (an Event) and adds bits to the Result:
// SAMPLE to take a sample, IMPORTANT for a longer text (and the per-minute
// cap), UNIMPORTANT for events of little interest, RATELIMITED when a cap
// removed SAMPLE, DROP to discard the event (which stops the chain). A
// family is every execution sharing a query identifier.
//
// Thread-safety: a chain and its filters belong to the process-list task,
// which alone calls Check, so filter state is not locked. PatternFilter's
// CanSample only reads its compiled expressions and may be called from any
// thread. The process random source is locked; injected sources are the
// caller's business.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "digest/digest.h"
#include "sketch/lastseen32.h"

namespace re2 {
class RE2;
}

namespace zi::sampling::filter {

inline constexpr uint8_t DROP = 0x01;
inline constexpr uint8_t SAMPLE = 0x02;
inline constexpr uint8_t IMPORTANT = 0x04;
inline constexpr uint8_t AUDIT = 0x08;
inline constexpr uint8_t RATELIMITED = 0x10;
inline constexpr uint8_t UNIMPORTANT = 0x20;

// A set of the bits above.
class Result {
 public:
  constexpr Result() = default;
  constexpr explicit Result(uint8_t bits) : bits_(bits) {}

  constexpr bool Drop() const { return bits_ & DROP; }
  constexpr bool Sample() const { return bits_ & SAMPLE; }
  constexpr bool Important() const { return bits_ & IMPORTANT; }
  constexpr bool Audit() const { return (bits_ & (IMPORTANT | AUDIT)) == (IMPORTANT | AUDIT); }
  constexpr bool RateLimited() const { return bits_ & RATELIMITED; }
  constexpr bool Unimportant() const { return (bits_ & UNIMPORTANT) && !(bits_ & IMPORTANT); }

  constexpr Result With(uint8_t bits) const { return Result(bits_ | bits); }
  constexpr Result Without(uint8_t bits) const { return Result(bits_ & ~bits); }
  constexpr uint8_t Bits() const { return bits_; }
  constexpr bool operator==(const Result&) const = default;

  // "[PASSTHROUGH]" when empty, else e.g. "[SAMPLE|IMPORTANT]".
  std::string String() const;

 private:
  uint8_t bits_ = 0;
};

// A candidate for sampling.
class Event {
 public:
  virtual ~Event() = default;
  virtual std::string Action() const = 0;
  virtual std::string Database() const = 0;
  virtual base::Duration Duration() const = 0;
  virtual std::string Error() const = 0;
  virtual bool IsCursorOp() const = 0;
  virtual std::string Origin() const = 0;
  virtual uint64_t QueryID() const = 0;
  virtual std::vector<digest::Tag> Tags() const = 0;
  virtual std::string Text() const = 0;
  virtual bool TextIsEmpty() const = 0;
  virtual base::Time Timestamp() const = 0;
  virtual std::string User() const = 0;
  virtual uint32_t Warnings() const = 0;
};

class Filter {
 public:
  virtual ~Filter() = default;
  virtual Result Check(base::Time t, const Event& e, Result r) = 0;
};

// Returns the result unchanged.
class DummyFilter : public Filter {
 public:
  Result Check(base::Time, const Event&, Result r) override { return r; }
};

class FilterChain {
 public:
  FilterChain() = default;
  explicit FilterChain(std::vector<std::shared_ptr<Filter>> filters)
      : filters_(std::move(filters)) {}
  // Starts from the empty result and stops as soon as DROP is set.
  Result Check(base::Time t, const Event& e);
  const std::vector<std::shared_ptr<Filter>>& Filters() const { return filters_; }

 private:
  std::vector<std::shared_ptr<Filter>> filters_;
};

// The identifier of statements the server could not parse: the query
// identifier of the text "malformed query".
uint64_t MalformedQueryID();

// A source of doubles uniform in [0, 1).
using RandomSource = std::function<double()>;
// The process's own source (seeded from the system, locked).
RandomSource ProcessRandom();
// A reproducible source for tests and tools.
RandomSource SeededRandom(uint64_t seed);

}  // namespace zi::sampling::filter

namespace zi::sampling::filter::eligible {
// Drops what is not a plain query or execution (and cursor operations) and
// the agent's own statements; marks empty texts UNIMPORTANT.
class EligibleFilter : public filter::Filter {
 public:
  filter::Result Check(base::Time t, const filter::Event& e, filter::Result r) override;
};
}  // namespace zi::sampling::filter::eligible

namespace zi::sampling::filter::long_running {
// Families running longer than the threshold are always sampled and
// important; events of unknown duration are UNIMPORTANT.
class LongRunningFilter : public filter::Filter {
 public:
  explicit LongRunningFilter(double threshold_seconds) : threshold_(threshold_seconds) {}
  filter::Result Check(base::Time t, const filter::Event& e, filter::Result r) override;

 private:
  double threshold_;
};
}  // namespace zi::sampling::filter::long_running

namespace zi::sampling::filter::probability {
inline constexpr uint32_t kPerSecondBudget = 5;
// Samples a family seen t seconds ago with probability t / interval (surely
// when never seen or seen at least an interval ago), at most five families
// per second.
class ProbabilityFilter : public filter::Filter {
 public:
  // `slots` is the capacity of the last-considered sketch (see
  // chain::BuildChain for its bounds).
  ProbabilityFilter(double sample_interval, int64_t slots, filter::RandomSource random);
  filter::Result Check(base::Time t, const filter::Event& e, filter::Result r) override;

 private:
  double sample_interval_;
  sketch::lastseen32::Sketch sketch_;
  uint32_t rate_limit_time_ = 0;
  uint32_t rate_limit_remaining_ = 0;
  filter::RandomSource random_;
};
}  // namespace zi::sampling::filter::probability

namespace zi::sampling::filter::query_error {
// Errors and warnings make a sample important; the malformed-query family is
// sampled when it has text and dropped when it has none.
class ErrorFilter : public filter::Filter {
 public:
  filter::Result Check(base::Time t, const filter::Event& e, filter::Result r) override;
};
}  // namespace zi::sampling::filter::query_error

namespace zi::sampling::filter::limit {
// At most `max` important samples per minute, and one per family per minute.
class LimitFilter : public filter::Filter {
 public:
  explicit LimitFilter(uint32_t max);
  filter::Result Check(base::Time t, const filter::Event& e, filter::Result r) override;

 private:
  sketch::lastseen32::Sketch sampled_;
  uint32_t last_ = 0;  // Unix minutes
  uint32_t remaining_;
  uint32_t max_;
};
// A DummyFilter when max <= 0, else a LimitFilter.
std::shared_ptr<filter::Filter> New(int64_t max);
}  // namespace zi::sampling::filter::limit

namespace zi::sampling::filter::drop_unsampled {
class DropUnsampledFilter : public filter::Filter {
 public:
  filter::Result Check(base::Time t, const filter::Event& e, filter::Result r) override;
};
}  // namespace zi::sampling::filter::drop_unsampled

namespace zi::sampling::filter::pattern {
// The user's allow (whitelist) and deny (blacklist) expressions, RE2 syntax,
// matched anywhere in the query text. Deny wins.
class PatternFilter : public filter::Filter {
 public:
  ~PatternFilter() override;
  filter::Result Check(base::Time t, const filter::Event& e, filter::Result r) override;
  bool CanSample(std::string_view text) const;

 private:
  friend base::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                          std::string_view blacklist);
  PatternFilter() = default;
  std::unique_ptr<re2::RE2> whitelist_;
  std::unique_ptr<re2::RE2> blacklist_;
};
// Errors: "Invalid whitelist pattern: <why>", "Invalid blacklist pattern: <why>".
base::Result<std::shared_ptr<PatternFilter>> New(std::string_view whitelist,
                                                 std::string_view blacklist);
}  // namespace zi::sampling::filter::pattern

namespace zi::sampling {
// The option values the chain is built from.
struct ChainOptions {
  double sample_min_family_time = 1.0;  // seconds
  double sample_interval = 360;         // seconds
  int64_t max_sample_slots = 7500;
  int64_t sample_rate_limit = 120;  // important samples per minute
};

// The largest sketch capacity the chain accepts (max-sample-slots,
// sample-rate-limit).
inline constexpr int64_t kMaxSketchSlots = 1000000;

// Builds the chain in its fixed order, leaving out the filters the options
// turn off: eligible, long-running (threshold > 0), probability (interval
// >= 1 and slots > 0), error, limit (rate > 0), drop-unsampled, pattern.
// A sketch size beyond kMaxSketchSlots is an error naming the option.
base::Result<filter::FilterChain> BuildChain(
    const ChainOptions& options, std::shared_ptr<filter::pattern::PatternFilter> pattern,
    filter::RandomSource random);
}  // namespace zi::sampling
