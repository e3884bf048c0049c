/*
 * Runs each sampling filter alone, then the chain that BuildChain assembles from options. A filter
 * takes the time, an event and the Result so far, and returns the Result with bits added or
 * removed; in a chain that goes on to the next filter until DROP is set. Time and random draws are
 * passed in, so the tests need neither the real clock nor chance. The probability and limit
 * filters remember earlier checks, so the order and times of calls within a test matter.
 */
#include "sampling/filter.h"

#include <gtest/gtest.h>

#include "base/hash.h"
#include "log/log.h"
#include "support/logtext.h"

namespace zi::sampling::filter {
namespace {

using ::zi::testing::NoPid;

using namespace std::chrono_literals;

// The defaults are neutral: a 500 ms query with text and no error gets no bits from the eligible,
// long-running and error filters. A test then changes just the field it is about, and the id
// stands for the query family.
struct FakeEvent : Event {
  std::string action = "query";
  base::Duration duration = 500ms;
  std::string error;
  bool cursor = false;
  uint64_t id = 42;
  std::vector<digest::Tag> tags;
  std::string text = "SELECT 1";
  uint32_t warnings = 0;

  std::string Action() const override { return action; }
  std::string Database() const override { return "db"; }
  base::Duration Duration() const override { return duration; }
  std::string Error() const override { return error; }
  bool IsCursorOp() const override { return cursor; }
  std::string Origin() const override { return "10.0.0.1"; }
  uint64_t QueryID() const override { return id; }
  std::vector<digest::Tag> Tags() const override { return tags; }
  std::string Text() const override { return text; }
  bool TextIsEmpty() const override { return text.empty(); }
  base::Time Timestamp() const override { return base::Time{}; }
  std::string User() const override { return "sa"; }
  uint32_t Warnings() const override { return warnings; }
};

// 1700000040 = 28333334 * 60, so kT0 + 59s lies in the same minute and kT0 + 60s opens the next
// one. The limit tests depend on this.
const base::Time kT0 = base::Time(std::chrono::seconds(1700000040));  // a whole minute

// Replaces chance with a fixed draw. With 0.0 a family already seen is due again only after the
// whole interval.
RandomSource Const(double v) {
  return [v] { return v; };
}

TEST(ResultTest, String) {
  // UNIMPORTANT is printed only without IMPORTANT, and AUDIT only with it. So the six bits of 0x3f
  // give five names, and a lone AUDIT gives empty brackets, while PASSTHROUGH is kept for no bits
  // at all.
  struct Case {
    uint8_t bits;
    const char* want;
  } cases[] = {
      {0, "[PASSTHROUGH]"},
      {SAMPLE | IMPORTANT, "[SAMPLE|IMPORTANT]"},
      {UNIMPORTANT | IMPORTANT, "[IMPORTANT]"},
      {UNIMPORTANT, "[UNIMPORTANT]"},
      {IMPORTANT | AUDIT, "[IMPORTANT|AUDIT]"},
      {AUDIT, "[]"},
      {DROP | SAMPLE | RATELIMITED, "[DROP|SAMPLE|RATELIMITED]"},
      {0x3f, "[DROP|SAMPLE|IMPORTANT|AUDIT|RATELIMITED]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(Result(c.bits).String(), c.want);
  }
  // The accessors follow the same precedence as the text, so they can differ from the raw bit.
  EXPECT_TRUE(Result(IMPORTANT | AUDIT).Audit());
  EXPECT_FALSE(Result(AUDIT).Audit());
  EXPECT_FALSE(Result(UNIMPORTANT | IMPORTANT).Unimportant());
}

TEST(EligibleFilterTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(FakeEvent&)> setup;
    uint8_t want;
  } cases[] = {
      {"query", [](FakeEvent&) {}, 0},
      {"execute", [](FakeEvent& e) { e.action = "execute"; }, 0},
      {"other action", [](FakeEvent& e) { e.action = "fetch"; }, DROP},
      {"cursor", [](FakeEvent& e) { e.cursor = true; }, DROP},
      {"empty text", [](FakeEvent& e) { e.text = ""; }, UNIMPORTANT},
      {"own statement",
       [](FakeEvent& e) {
         // The tag is found behind another one, and it is the value sampleexplain that drops the
         // event: kxopts=x below passes.
         e.tags = {{"app", "web"}, {"kxopts", "sampleexplain"}};
       },
       DROP},
      {"other kxopts value",
       [](FakeEvent& e) {
         e.tags = {{"kxopts", "x"}};
       },
       0},
  };
  eligible::EligibleFilter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvent e;
    c.setup(e);
    EXPECT_EQ(f.Check(kT0, e, Result()).Bits(), c.want);
  }
}

TEST(LongRunningFilterTest, Cases) {
  // The upper limit is strict: exactly 1 s gets no bits, 1001 ms is important. The lower one is
  // inclusive: 1000 ns is still UNIMPORTANT, which is also the duration a process-list event
  // reports when it has no usable start time.
  struct Case {
    base::Duration d;
    uint8_t want;
  } cases[] = {
      {2s, SAMPLE | IMPORTANT}, {1001ms, SAMPLE | IMPORTANT}, {1s, 0},     {500ms, 0},
      {0ns, UNIMPORTANT},       {1000ns, UNIMPORTANT},        {1001ns, 0},
  };
  long_running::LongRunningFilter f(1.0);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.d.count());
    FakeEvent e;
    e.duration = c.d;
    EXPECT_EQ(f.Check(kT0, e, Result()).Bits(), c.want);
  }
}

TEST(ProbabilityFilterTest, NewFamiliesAreSampledFivePerSecond) {
  probability::ProbabilityFilter f(360, 7500, Const(0.0));
  // Consecutive ids make each event a new family, which would be sampled at once but for the
  // budget of five per second. The sixth family in a second therefore goes without.
  auto run = [&](base::Time t, uint64_t first, int n) {
    int sampled = 0;
    for (int i = 0; i < n; i++) {
      FakeEvent e;
      e.id = first + i;
      sampled += f.Check(t, e, Result()).Sample();
    }
    return sampled;
  };
  EXPECT_EQ(run(kT0, 1000, 6), 5);
  EXPECT_EQ(run(kT0, 2000, 1), 0);  // the budget of this second is spent
  EXPECT_EQ(run(kT0 + 1s, 3000, 6), 5);
}

TEST(ProbabilityFilterTest, ProbabilityGrowsWithElapsedTime) {
  // With a fixed draw r the family is sampled when elapsed/interval >= 1 - r.
  struct Case {
    // 36 s of 360 s is 0.1: a draw of 0.95 needs 0.05 and samples, 0.85 needs 0.15 and does not,
    // 0.9 sits on the boundary and does. A draw of 0.0 needs the full interval, so 359 s is too
    // early.
    double r;
    base::Duration elapsed;
    bool sampled;
  } cases[] = {
      {0.95, 36s, true},  {0.85, 36s, false}, {0.9, 36s, true},   {0.0, 360s, true},
      {0.0, 359s, false}, {0.5, 180s, true},  {0.0, 1000s, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.r << " " << c.elapsed.count());
    double draw = 0;
    // The draw is captured by reference, so it can be changed between the first sighting and the
    // check under test.
    probability::ProbabilityFilter f(360, 100, [&draw] { return draw; });
    FakeEvent e;
    ASSERT_TRUE(f.Check(kT0, e, Result()).Sample());  // first sighting
    draw = c.r;
    EXPECT_EQ(f.Check(kT0 + c.elapsed, e, Result()).Sample(), c.sampled);
  }
}

TEST(ProbabilityFilterTest, TenPercentAfterThirtySixSeconds) {
  probability::ProbabilityFilter f(360, 7500, SeededRandom(20240601));
  const int kFamilies = 4000;
  int sampled = 0;
  for (int i = 0; i < kFamilies; i++) {
    FakeEvent e;
    e.id = base::QueryId("SELECT " + std::to_string(i));
    // One family per 100-second slot, so the per-second budget never binds.
    base::Time first = kT0 + std::chrono::seconds(100 * i);
    // A first sighting is sampled without regard to the draw, so it is only asserted; the second
    // check, 36 s later, is the one counted.
    ASSERT_TRUE(f.Check(first, e, Result()).Sample());
    sampled += f.Check(first + 36s, e, Result()).Sample();
  }
  // Expected 400; the standard deviation is 19.
  EXPECT_GT(sampled, 340);
  // 36/360 of 4000 families is 400. The bounds lie 60 to either side, a little over three standard
  // deviations, so an ordinary seed stays inside them.
  EXPECT_LT(sampled, 460);
}

TEST(ProbabilityFilterTest, SameSecondAndUnimportantLeaveTheSketchAlone) {
  // With a draw of 0.0 the family is due only at a full 360 s, so the answers show which checks
  // were recorded. Had the UNIMPORTANT one at 200 s been recorded, only 160 s would have passed by
  // 360 s and that sample would be missing.
  probability::ProbabilityFilter f(360, 100, Const(0.0));
  FakeEvent e;
  ASSERT_TRUE(f.Check(kT0, e, Result()).Sample());
  // Same second: unchanged, even though the draw would not matter.
  EXPECT_EQ(f.Check(kT0, e, Result(IMPORTANT)).Bits(), IMPORTANT);
  // UNIMPORTANT within the interval: unchanged and not recorded...
  EXPECT_EQ(f.Check(kT0 + 200s, e, Result(UNIMPORTANT)).Bits(), UNIMPORTANT);
  // ...so 360 s after the first sighting the family is due again.
  EXPECT_TRUE(f.Check(kT0 + 360s, e, Result()).Sample());
  // UNIMPORTANT but IMPORTANT too: considered (and recorded).
  EXPECT_FALSE(f.Check(kT0 + 400s, e, Result(UNIMPORTANT | IMPORTANT)).Sample());
  EXPECT_FALSE(f.Check(kT0 + 719s, e, Result()).Sample());  // 319 s since 400
}

TEST(ErrorFilterTest, Cases) {
  struct Case {
    const char* name;
    std::function<void(FakeEvent&)> setup;
    uint8_t want;
  } cases[] = {
      {"plain", [](FakeEvent&) {}, 0},
      {"error", [](FakeEvent& e) { e.error = "deadlock"; }, SAMPLE | IMPORTANT},
      {"warnings", [](FakeEvent& e) { e.warnings = 2; }, SAMPLE | IMPORTANT},
      {"malformed with text", [](FakeEvent& e) { e.id = MalformedQueryID(); }, SAMPLE | IMPORTANT},
      {"malformed without text",
       [](FakeEvent& e) {
         e.id = MalformedQueryID();
         e.text = "";
       },
       DROP},
  };
  query_error::ErrorFilter f;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEvent e;
    c.setup(e);
    EXPECT_EQ(f.Check(kT0, e, Result()).Bits(), c.want);
  }
  // The malformed id is the plain hash of a fixed text, so code that hashes this text arrives at
  // the same id.
  EXPECT_EQ(MalformedQueryID(), base::QueryId("malformed query"));
}

TEST(LimitFilterTest, ImportantSamplesPerMinute) {
  log::ScopedCapture capture;
  // The rate-limiting message is a debug line and would not be captured at a higher level.
  log::SetLevel(log::LogLevel::kDebug);
  auto f = limit::New(120);
  const Result important(SAMPLE | IMPORTANT);
  FakeEvent e;
  // Each event needs its own id, because a family gets only one important sample a minute. The
  // times run through the 60 seconds twice, stepping back to kT0 at 60 and 120, but stay within
  // one minute.
  for (int i = 1; i <= 120; i++) {
    e.id = i;
    ASSERT_EQ(f->Check(kT0 + std::chrono::seconds(i % 60), e, important), important) << i;
  }
  e.id = 121;
  // The 121st sample loses SAMPLE and gains RATELIMITED; IMPORTANT stays, so the Result still
  // shows what was held back.
  EXPECT_EQ(f->Check(kT0 + 59s, e, important).Bits(), IMPORTANT | RATELIMITED);
  // Not important: untouched by the cap.
  EXPECT_EQ(f->Check(kT0 + 59s, e, Result(SAMPLE)).Bits(), SAMPLE);
  // The next minute has a fresh budget.
  EXPECT_EQ(f->Check(kT0 + 60s, e, important), important);
  // Ids are logged as 16 hex digits: 121 is 0x79.
  const std::string text = NoPid(capture.Text());
  EXPECT_NE(text.find("[DEBUG] rate limiting sample for 0000000000000079/query\n"),
            std::string::npos)
      << text;
}

TEST(LimitFilterTest, OneImportantSamplePerFamilyPerMinute) {
  auto f = limit::New(120);
  const Result important(SAMPLE | IMPORTANT);
  FakeEvent e;
  EXPECT_EQ(f->Check(kT0, e, important), important);
  // Only one of the 120 samples has been used, so this refusal comes from the family's own limit.
  EXPECT_EQ(f->Check(kT0 + 30s, e, important).Bits(), IMPORTANT | RATELIMITED);
  EXPECT_EQ(f->Check(kT0 + 60s, e, important), important);
}

TEST(LimitFilterTest, NewGivesDummyForNoLimit) {
  struct Case {
    int64_t max;
    bool dummy;
  } cases[] = {{-5, true}, {0, true}, {1, false}, {120, false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.max);
    auto f = limit::New(c.max);
    // Both kinds come back behind the same Filter pointer, so the dynamic type tells them apart. 1
    // is the smallest maximum that really limits; 0 and negative values mean no limit.
    EXPECT_EQ(dynamic_cast<DummyFilter*>(f.get()) != nullptr, c.dummy);
    EXPECT_EQ(dynamic_cast<limit::LimitFilter*>(f.get()) != nullptr, !c.dummy);
  }
}

TEST(DropUnsampledFilterTest, Cases) {
  drop_unsampled::DropUnsampledFilter f;
  FakeEvent e;
  EXPECT_EQ(f.Check(kT0, e, Result(SAMPLE)).Bits(), SAMPLE);
  // DROP is added and the other bits are kept, so the reason can still be read from the Result.
  EXPECT_EQ(f.Check(kT0, e, Result(IMPORTANT | RATELIMITED)).Bits(),
            DROP | IMPORTANT | RATELIMITED);
}

TEST(PatternFilterTest, CanSample) {
  // An empty expression sets no restriction. Text must match the allow pattern and must not match
  // the deny pattern. Leading blanks are not stripped, so ^SELECT refuses "  SELECT 1".
  struct Case {
    const char* allow;
    const char* deny;
    const char* text;
    bool want;
  } cases[] = {
      {"", "", "SELECT 1", true},
      {"orders", "", "SELECT * FROM orders", true},
      {"orders", "", "SELECT * FROM users", false},
      {"", "(?i)password", "UPDATE t SET PASSWORD = 1", false},
      {"", "password", "SELECT 1", true},
      {"orders", "secret", "SELECT secret FROM orders", false},  // deny wins
      {"^SELECT", "", "  SELECT 1", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto f = pattern::New(c.allow, c.deny);
    ASSERT_TRUE(f.has_value());
    EXPECT_EQ((*f)->CanSample(c.text), c.want);
    FakeEvent e;
    e.text = c.text;
    EXPECT_EQ((*f)->Check(kT0, e, Result(SAMPLE)).Drop(), !c.want);
  }
}

TEST(PatternFilterTest, BadExpressions) {
  struct Case {
    const char* allow;
    const char* deny;
    const char* prefix;
  } cases[] = {{"(orders", "", "Invalid whitelist pattern: missing )"},
               {"", "a**", "Invalid blacklist pattern: bad repetition operator"}};
  for (const auto& c : cases) {
    // The prefix covers the wrapper's own words, which tell which of the two patterns was bad, and
    // the start of the regexp error.
    SCOPED_TRACE(c.prefix);
    auto f = pattern::New(c.allow, c.deny);
    ASSERT_FALSE(f.has_value());
    EXPECT_TRUE(f.error().message().starts_with(c.prefix)) << f.error().message();
  }
}

// Records that it ran and marks the result.
struct Probe : Filter {
  explicit Probe(uint8_t add) : add(add) {}
  Result Check(base::Time, const Event&, Result r) override {
    calls++;
    return r.With(add);
  }
  uint8_t add;
  int calls = 0;
};

TEST(FilterChainTest, StopsAtDrop) {
  auto a = std::make_shared<Probe>(SAMPLE);
  auto b = std::make_shared<Probe>(DROP);
  auto c = std::make_shared<Probe>(IMPORTANT);
  FilterChain chain({a, b, c});
  FakeEvent e;
  // The chain returns the Result that carries DROP together with the bits collected before it. The
  // third probe would have added IMPORTANT, but is not called.
  EXPECT_EQ(chain.Check(kT0, e).Bits(), SAMPLE | DROP);
  EXPECT_EQ(c->calls, 0);
  EXPECT_EQ(FilterChain().Check(kT0, e), Result());
}

// Turns a chain into names by dynamic type, so that both the set and the order of filters can be
// compared. A type not listed here, such as DummyFilter, becomes "other"; the case without a rate
// limit thus also shows that no dummy is left in the chain.
std::vector<std::string> Kinds(const FilterChain& chain) {
  std::vector<std::string> out;
  for (const auto& f : chain.Filters()) {
    Filter* p = f.get();
    if (dynamic_cast<eligible::EligibleFilter*>(p))
      out.push_back("eligible");
    else if (dynamic_cast<long_running::LongRunningFilter*>(p))
      out.push_back("long");
    else if (dynamic_cast<probability::ProbabilityFilter*>(p))
      out.push_back("prob");
    else if (dynamic_cast<query_error::ErrorFilter*>(p))
      out.push_back("error");
    else if (dynamic_cast<limit::LimitFilter*>(p))
      out.push_back("limit");
    else if (dynamic_cast<drop_unsampled::DropUnsampledFilter*>(p))
      out.push_back("drop");
    else if (dynamic_cast<pattern::PatternFilter*>(p))
      out.push_back("pattern");
    else
      out.push_back("other");
  }
  return out;
}

TEST(BuildChainTest, FiltersFollowTheOptions) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    // Fields that a case does not name keep their default, so each case differs from the first in
    // one option.
    sampling::ChainOptions opts;
    V want;
  } cases[] = {
      {"defaults", {}, {"eligible", "long", "prob", "error", "limit", "drop", "pattern"}},
      {"no min time",
       {.sample_min_family_time = 0},
       {"eligible", "prob", "error", "limit", "drop", "pattern"}},
      {"interval below 1",
       {.sample_interval = 0.5},
       {"eligible", "long", "error", "limit", "drop", "pattern"}},
      {"no slots",
       {.max_sample_slots = 0},
       {"eligible", "long", "error", "limit", "drop", "pattern"}},
      {"no rate limit",
       {.sample_rate_limit = 0},
       {"eligible", "long", "prob", "error", "drop", "pattern"}},
  };
  auto pat = pattern::New("", "");
  ASSERT_TRUE(pat.has_value());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto chain = sampling::BuildChain(c.opts, *pat, Const(0.0));
    ASSERT_TRUE(chain.has_value());
    EXPECT_EQ(Kinds(*chain), c.want);
  }
  auto bad = sampling::BuildChain({.max_sample_slots = 5000000}, *pat, Const(0.0));
  ASSERT_FALSE(bad.has_value());
  EXPECT_EQ(bad.error().message(), "invalid max-sample-slots 5000000: at most 1000000");
}

TEST(BuildChainTest, DefaultChainDecisions) {
  auto pat = pattern::New("", "secret");
  ASSERT_TRUE(pat.has_value());
  auto chain = sampling::BuildChain({}, *pat, Const(0.0));
  ASSERT_TRUE(chain.has_value());
  // The steps share one chain, so their order matters. The agent's own statement is dropped before
  // the probability filter sees id 42, which is why the next step still finds a new family. The
  // long-running event at 20 s uses up that family's important sample for the minute, so at 21 s
  // it is limited and then dropped. Id 7 is a new family and gets SAMPLE; the pattern filter, last
  // in the chain, then adds DROP.
  struct Step {
    const char* name;
    base::Duration at;
    std::function<void(FakeEvent&)> setup;
    uint8_t want;
  } steps[] = {
      {"own statement", 0s,
       [](FakeEvent& e) {
         e.tags = {{"kxopts", "sampleexplain"}};
       },
       DROP},
      {"new family", 0s, [](FakeEvent&) {}, SAMPLE},
      {"empty text soon after", 10s, [](FakeEvent& e) { e.text = ""; }, UNIMPORTANT | DROP},
      {"long running", 20s, [](FakeEvent& e) { e.duration = 3s; }, SAMPLE | IMPORTANT},
      {"long running again in the minute", 21s, [](FakeEvent& e) { e.duration = 3s; },
       IMPORTANT | RATELIMITED | DROP},
      {"denied text", 0s,
       [](FakeEvent& e) {
         e.id = 7;
         e.text = "SELECT secret";
       },
       SAMPLE | DROP},
  };
  for (const auto& s : steps) {
    SCOPED_TRACE(s.name);
    FakeEvent e;
    s.setup(e);
    // Comparing the strings makes a failure show flag names instead of a number.
    EXPECT_EQ(chain->Check(kT0 + s.at, e).String(), Result(s.want).String());
  }
}

}  // namespace
}  // namespace zi::sampling::filter
