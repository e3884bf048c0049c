/*
 * Checks how Enhanced Monitoring documents travel from CloudWatch Logs into the metric pool.
 * FlattenEnhancedDocument turns the JSON into a map of metric names and numbers. EnhancedReader
 * counts ticks, fetches the newest log event once its interval is reached, judges the event's age,
 * stores the flattened values and moves its start time forward. GetEnhancedMetrics drives such
 * reading from a tick queue on a thread. FakeLogs scripts the answers, and time moves only when a
 * test advances the fake clock.
 */
#include "aws/enhanced.h"

#include <gtest/gtest.h>

#include <chrono>
#include <thread>

#include "fake_aws.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zi::aws {
namespace {

using testing::FakeLogs;
using namespace std::chrono_literals;

constexpr telemetry::ts::Ts kNoon = 1577880000;  // 2020-01-01T12:00:00Z
// Log events carry milliseconds while Ts counts seconds; the cast comes before the multiplication
// so that it is done in 64 bits.
constexpr int64_t kNoonMs = int64_t{kNoon} * 1000;

// The interval is a number of ticks, not elapsed time: tests below get fetches without advancing
// the clock.
EnhancedMonitoringSettings Settings(int64_t interval) {
  return EnhancedMonitoringSettings{"db-ABCDEF", interval};
}

GetLogEventsOutput Event(int64_t timestamp_ms, std::string message) {
  GetLogEventsOutput out;
  out.Events.push_back(OutputLogEvent{std::move(message), timestamp_ms, timestamp_ms});
  return out;
}

// Yields exactly two metrics, user and idle; the engine string is ignored. The tests below rely on
// that count when they expect 2 in the pool.
const char* kDoc = R"({"engine":"SQLServer","cpuUtilization":{"user":12.5,"idle":80}})";

TEST(FlattenEnhancedDocument, SectionsObjectsAndLists) {
  struct Case {
    const char* what;
    const char* doc;
    std::map<std::string, double> want;
  };
  // Lists are added up per key over their elements: readIOsPS gives 1.5 + 2 = 3.5. Percentages are
  // left out there, since 50 + 20 would mean nothing, but kept in object sections, as kernPercent
  // shows. Negative values drop out before the sum, so rx is 7 and not 2. Strings, booleans and
  // list elements that are not objects are skipped without an error.
  const Case cases[] = {
      {"object section",
       R"({"cpuUtilization":{"user":12.5,"kernPercent":3,"name":"x"}})",
       {{"aws.aws_rds_os.cpu.user", 12.5}, {"aws.aws_rds_os.cpu.kern_percent", 3}}},
      {"list section summed, percent dropped",
       R"({"diskIO":[{"device":"rdsdev","readIOsPS":1.5,"util":2},{"readIOsPS":2,"util":3}],
           "fileSys":[{"used":10,"usedPercent":50},{"used":5,"usedPercent":20}]})",
       {{"aws.aws_rds_os.diskio.read_iosps", 3.5},
        {"aws.aws_rds_os.diskio.util", 5},
        {"aws.aws_rds_os.filesys.used", 15}}},
      {"negative values dropped",
       R"({"memory":{"free":-1,"total":100},"network":[{"rx":-5},{"rx":7}]})",
       {{"aws.aws_rds_os.memory.total", 100}, {"aws.aws_rds_os.network.rx", 7}}},
      {"every section prefix",
       R"({"loadAverageMinute":{"one":1},"swap":{"in":2},"tasks":{"running":3},
           "network":{"tx":4},"memory":{"cached":5}})",
       {{"aws.aws_rds_os.loadavg.one", 1},
        {"aws.aws_rds_os.swap.in", 2},
        {"aws.aws_rds_os.tasks.running", 3},
        {"aws.aws_rds_os.network.tx", 4},
        {"aws.aws_rds_os.memory.cached", 5}}},
      {"unknown sections and scalars ignored",
       R"({"processList":[{"vss":1}],"uptime":"1 day","numVCPUs":2,"cpuUtilization":7,
           "diskIO":[1,"x",{"await":true}]})",
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = FlattenEnhancedDocument(c.doc);
    ASSERT_TRUE(got.has_value()) << got.error().message();
    // Comparing the whole map also catches metrics that should not be there.
    EXPECT_EQ(*got, c.want);
  }
}

TEST(FlattenEnhancedDocument, RejectsWhatIsNotADocument) {
  struct Case {
    const char* doc;
    const char* want;
  };
  // An object without members is an error, whereas one holding only unknown sections, as in the
  // test above, succeeds with an empty map.
  const Case cases[] = {
      {"{", "payload is not valid JSON"},
      {"[1,2]", "payload is not a JSON object"},
      {"{}", "empty payload"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.doc);
    auto got = FlattenEnhancedDocument(c.doc);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.want);
  }
}

TEST(EnhancedReader, FetchesEveryIntervalTicks) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  FakeLogs logs;
  std::vector<int> fetched_at;
  int tick = 0;
  logs.on_call = [&](const GetLogEventsInput&) {
    fetched_at.push_back(tick);
    const int64_t now_ms =
        std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
            .count();
    // Queued from inside the call, just before the fake takes its answer, so each fetch finds a
    // document half a second old by the current clock.
    logs.answers.push_back(Event(now_ms - 500, kDoc));
  };
  aggregator::metricpool::TimedPool pool(1, 360s, clock);
  EnhancedReader reader(logs, pool, Settings(60), clock);
  // Reuses the outer variable, which on_call reads to note the tick of each fetch. Of 185 ticks
  // only 60, 120 and 180 complete an interval.
  for (tick = 1; tick <= 185; ++tick) {
    clock.Advance(1s);
    reader.OnTick();
  }
  EXPECT_EQ(fetched_at, (std::vector<int>{60, 120, 180}));
  const auto calls = logs.calls();
  ASSERT_FALSE(calls.empty());
  EXPECT_EQ(calls[0].LogGroupName, "RDSOSMetrics");
  EXPECT_EQ(calls[0].LogStreamName, "db-ABCDEF");
  // The first request starts at the time the reader was built, not at the time of the fetch a
  // minute later.
  EXPECT_EQ(calls[0].StartTime, kNoonMs);
  EXPECT_EQ(calls[0].StartFromHead, false);
  EXPECT_EQ(calls[0].Limit, 1);
  EXPECT_EQ(pool.Sample().GetNumMetrics(), 2u);
}

TEST(EnhancedReader, FreshnessOfTheDocument) {
  struct Case {
    const char* what;
    int64_t offset_ms;    // document time minus now
    const char* warning;  // nullptr: accepted
  };
  // The age limit is inclusive: 180 seconds pass, 181 do not. The future is judged in whole
  // seconds, so 999 ms ahead of noon still counts as the current second while 1000 ms does not.
  const Case cases[] = {
      {"181 s old", -181000, "[WARN] CW/GetLogEvents: remote timestamp in the past"},
      {"180 s old", -180000, nullptr},
      {"1 s ahead", 1000, "[WARN] CW/GetLogEvents: remote timestamp in the future"},
      {"later in the same second", 999, nullptr},
      {"now", 0, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    base::FakeClock clock(telemetry::ts::Time(kNoon));
    FakeLogs logs;
    const int64_t doc_ms = kNoonMs + c.offset_ms;
    logs.answers.push_back(Event(doc_ms, kDoc));
    aggregator::metricpool::TimedPool pool(1, 360s, clock);
    // With an interval of 1 the first tick already fetches.
    EnhancedReader reader(logs, pool, Settings(1), clock);
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kInfo);
    reader.OnTick();
    ASSERT_EQ(logs.calls().size(), 1u);
    if (c.warning) {
      ASSERT_EQ(testing::WithoutPid(capture.Lines()).size(), 1u);
      EXPECT_NE(testing::WithoutPid(capture.Lines())[0].find(c.warning), std::string::npos)
          << testing::WithoutPid(capture.Lines())[0];
      EXPECT_EQ(pool.Sample().GetNumMetrics(), 0u);
      // A rejected document leaves the start time where it was.
      EXPECT_EQ(reader.start_time(), kNoonMs);
    } else {
      EXPECT_EQ(testing::WithoutPid(capture.Text()), "");
      EXPECT_EQ(pool.Sample().GetNumMetrics(), 2u);
      // One millisecond past the accepted event, so that the next fetch does not return it again.
      // For the document 180 seconds old this even moves the start back from its initial value of
      // noon.
      EXPECT_EQ(reader.start_time(), doc_ms + 1);
    }
  }
}

TEST(EnhancedReader, EmptyFetchAfterDataIsRetriedOnceAtTheNextTick) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  FakeLogs logs;
  std::vector<int> fetched_at;
  int tick = 0;
  logs.on_call = [&](const GetLogEventsInput&) {
    fetched_at.push_back(tick);
    // Only the fetch at tick 5 gets a document, one second old by then; later fetches find the
    // queue empty.
    if (tick == 5) logs.answers.push_back(Event(kNoonMs + 4000, kDoc));  // data, then nothing
  };
  aggregator::metricpool::TimedPool pool(1, 360s, clock);
  EnhancedReader reader(logs, pool, Settings(5), clock);
  for (tick = 1; tick <= 21; ++tick) {
    clock.Advance(1s);
    reader.OnTick();
  }
  // 10 finds nothing after data: again at 11; 11 finds nothing: a full interval.
  EXPECT_EQ(fetched_at, (std::vector<int>{5, 10, 11, 16, 21}));
  // The flag is what limits the retry to one: the empty fetch at 10 clears it, and the one at 11
  // finds it already cleared.
  EXPECT_FALSE(reader.had_data());
}

TEST(EnhancedReader, DocumentWithOnlyUnknownSectionsClearsTheFlag) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  FakeLogs logs;
  logs.answers.push_back(Event(kNoonMs - 1000, R"({"processList":[{"vss":1}]})"));
  aggregator::metricpool::TimedPool pool(1, 360s, clock);
  EnhancedReader reader(logs, pool, Settings(2), clock);
  // The flag starts out true, so the false further down can only come from the fetch.
  ASSERT_TRUE(reader.had_data());
  reader.OnTick();
  // The interval is 2, so the first tick must pass without a request.
  EXPECT_TRUE(logs.calls().empty());
  reader.OnTick();
  ASSERT_EQ(logs.calls().size(), 1u);
  EXPECT_FALSE(reader.had_data());
  EXPECT_EQ(pool.Sample().GetNumMetrics(), 0u);
  // The document was accepted: the next fetch starts after it.
  EXPECT_EQ(reader.start_time(), kNoonMs - 1000 + 1);
}

TEST(EnhancedReader, ErrorsAreLoggedWithBackOffAndSkipped) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  FakeLogs logs;
  // Three equal failures, of which only the first reaches the log.
  for (int i = 0; i < 3; ++i) {
    logs.answers.push_back(std::unexpected(base::Error("The specified log stream does not exist.")
                                               .WithCode("ResourceNotFoundException")));
  }
  // Here the service call succeeds and it is the payload that cannot be parsed, which tells the
  // two kinds of failure apart.
  logs.answers.push_back(Event(kNoonMs, "not json"));
  aggregator::metricpool::TimedPool pool(1, 360s, clock);
  EnhancedReader reader(logs, pool, Settings(1), clock);
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kInfo);
  // No time passes: the repeats are held back; the successful call resets
  // the pace, so the unparsable document is logged at once.
  for (int i = 0; i < 4; ++i) reader.OnTick();
  EXPECT_EQ(logs.calls().size(), 4u);
  const auto lines = testing::WithoutPid(capture.Lines());
  ASSERT_EQ(lines.size(), 2u) << testing::WithoutPid(capture.Text());
  EXPECT_NE(lines[0].find("[WARN] CW/GetLogEvents: The specified log stream does not exist."),
            std::string::npos)
      << lines[0];
  EXPECT_NE(lines[1].find("[WARN] CW/GetLogEvents: payload is not valid JSON"), std::string::npos)
      << lines[1];
  EXPECT_EQ(pool.Sample().GetNumMetrics(), 0u);
  // Neither a failed call nor an unreadable payload clears the flag; that takes an answer without
  // events or a document without usable metrics.
  EXPECT_TRUE(reader.had_data());
}

TEST(GetEnhancedMetrics, RunsUntilTheTickQueueClosesThenSignalsDone) {
  base::FakeClock clock(telemetry::ts::Time(kNoon));
  FakeLogs logs;
  logs.answers.push_back(Event(kNoonMs, kDoc));
  aggregator::metricpool::TimedPool pool(1, 360s, clock);
  base::WaitGroup wg;
  // Counted before the thread starts; otherwise Wait could find a zero count and return before the
  // reader has done anything.
  wg.Add(1);
  base::Chan<base::Time> ticks(1);
  std::thread reader([&] { GetEnhancedMetrics(logs, pool, wg, ticks, Settings(2), clock); });
  // Two ticks at an interval of 2 make one fetch. Both carry the same time, which again shows that
  // ticks are counted.
  ticks.Send(clock.Now());
  ticks.Send(clock.Now());
  ticks.Close();
  // Returns only if the reader signals the group after the queue is closed; a missing signal would
  // hang the test here.
  wg.Wait();
  reader.join();
  EXPECT_EQ(logs.calls().size(), 1u);
  EXPECT_EQ(pool.Sample().GetNumMetrics(), 2u);
}

TEST(EnhancedMonitoringSettingsStore, KeepsWhatWasSet) {
  SetEnhancedMonitoringSettings({"stream-1", 15});
  const auto s = GetEnhancedMonitoringSettings();
  EXPECT_EQ(s.LogStream, "stream-1");
  EXPECT_EQ(s.Interval, 15);
  // The settings are shared by the whole process, so they are reset for tests that run later.
  SetEnhancedMonitoringSettings({});
  EXPECT_EQ(GetEnhancedMonitoringSettings().LogStream, "");
}

}  // namespace
}  // namespace zi::aws
