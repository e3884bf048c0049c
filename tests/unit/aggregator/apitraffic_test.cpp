/*
 * Checks the task that turns the API client's running request and byte counters into one telemetry
 * sample per tick. The first two tests replace the counters with a callback, while the third
 * leaves that argument out so that the real process counters are read. Each test fills the tick
 * channel before the call and runs GetApiTraffic on its own thread, so the call must end by
 * itself, either because the ticks are closed and used up or because the sample channel refuses a
 * send. The samples are then drained and compared by point name, value and type.
 */
#include "aggregator/apitraffic.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <map>
#include <vector>

#include "fakes/serviceapi/fake_serviceapi.h"

namespace zi::aggregator::sys {
namespace {

using namespace std::chrono_literals;

// A whole second, so tick i is expected to carry the timestamp 1700000000 + i.
const base::Time kStart(std::chrono::seconds(1700000000));

struct Point {
  double value;
  char type;
  bool operator==(const Point&) const = default;
};
using Points = std::map<std::string, Point>;

// The sorted map makes the comparison independent of the order in which points were put.
Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto sp : s.Points) out[std::string(sp.Name)] = {sp.Value, static_cast<char>(sp.Type)};
  return out;
}

// gtest finds this by argument-dependent lookup and uses it to print a mismatching point readably.
void PrintTo(const Point& p, std::ostream* os) { *os << p.value << " " << p.type; }

TEST(GetApiTraffic, TotalsDeltasAndSegmentsPerTick) {
  // Each row holds counters since process start, not per-tick amounts: requests, total bytes, then
  // bytes by path segment.
  const std::vector<api::Stats> script = {
      {3, 300, {{"hosts", 200}, {"events", 100}}},
      {3, 300, {{"hosts", 200}, {"events", 100}}},  // no new traffic
      {5, 450, {{"hosts", 250}, {"events", 100}, {"queries", 100}}},
      {6, 450, {{"hosts", 250}, {"events", 100}, {"queries", 100}}},  // a request with no body
  };
  const std::string P = "agents.kx_mssql_metrics.api.";
  // Points of type 'd' repeat the counter as it stands, while 'c' points hold the increase since
  // the previous tick: the third row gives 450 - 300 = 150 bytes and 5 - 3 = 2 requests. The first
  // tick counts from zero, so it reports the full 300 and 3. An increase of zero leaves its point
  // out, as both do in the second row and the bytes do in the fourth.
  const std::vector<Points> want = {
      {{P + "total.req_count", {3, 'd'}},
       {P + "total.bytes_sent", {300, 'd'}},
       {"agents.all.api.total.bytes_sent", {300, 'c'}},
       {"agents.all.api.total.req_count", {3, 'c'}},
       {P + "hosts.bytes_sent", {200, 'd'}},
       {P + "events.bytes_sent", {100, 'd'}}},
      {{P + "total.req_count", {3, 'd'}},
       {P + "total.bytes_sent", {300, 'd'}},
       {P + "hosts.bytes_sent", {200, 'd'}},
       {P + "events.bytes_sent", {100, 'd'}}},
      {{P + "total.req_count", {5, 'd'}},
       {P + "total.bytes_sent", {450, 'd'}},
       {"agents.all.api.total.bytes_sent", {150, 'c'}},
       {"agents.all.api.total.req_count", {2, 'c'}},
       {P + "hosts.bytes_sent", {250, 'd'}},
       {P + "events.bytes_sent", {100, 'd'}},
       {P + "queries.bytes_sent", {100, 'd'}}},
      {{P + "total.req_count", {6, 'd'}},
       {P + "total.bytes_sent", {450, 'd'}},
       {"agents.all.api.total.req_count", {1, 'c'}},
       {P + "hosts.bytes_sent", {250, 'd'}},
       {P + "events.bytes_sent", {100, 'd'}},
       {P + "queries.bytes_sent", {100, 'd'}}},
  };

  base::FakeClock clock(kStart);
  health::checkin::Table table(clock);
  auto state = table.StartWithTimeout(kApiTrafficName, 0s);
  std::vector<std::string> statuses;
  state->Subscribe([&](const std::string& status) { statuses.push_back(status); });

  // Room for every tick, since nothing receives while the test is still sending. The 250ms offset
  // shows that sample timestamps drop the fraction of a second.
  base::Chan<base::Time> ticks(script.size());
  for (size_t i = 0; i < script.size(); ++i)
    ASSERT_TRUE(ticks.Send(kStart + std::chrono::seconds(i) + 250ms));
  ticks.Close();
  // One slot per tick, because the samples are read only after the call has returned.
  base::Chan<telemetry::Sample> samples(script.size());
  size_t call = 0;
  // A fifth call of the callback would make at() throw, so reading the counters more than once per
  // tick cannot go unnoticed.
  GetApiTraffic(samples, 42, "kx-mssql-metrics", ticks, *state, [&] { return script.at(call++); });

  EXPECT_EQ(call, script.size());
  for (size_t i = 0; i < want.size(); ++i) {
    SCOPED_TRACE("tick " + std::to_string(i));
    std::optional<telemetry::Sample> s = samples.TryRecv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 42u);
    EXPECT_EQ(s->Timestamp, 1700000000u + i) << "the tick's second";
    EXPECT_EQ(PointsOf(*s), want[i]);
  }
  EXPECT_FALSE(samples.TryRecv().has_value());
  EXPECT_EQ(statuses, (std::vector<std::string>{"OK", "OK", "OK", "OK"}));
}

TEST(GetApiTraffic, EndsWhenTheSampleQueueCloses) {
  base::FakeClock clock(kStart);
  health::checkin::Table table(clock);
  auto state = table.StartWithTimeout(kApiTrafficName, 0s);
  // This channel stays open, so only the refused send can end the call.
  base::Chan<base::Time> ticks(2);
  ASSERT_TRUE(ticks.Send(kStart));
  base::Chan<telemetry::Sample> samples(1);
  samples.Close();
  GetApiTraffic(samples, 1, "a", ticks, *state, [] { return api::Stats{1, 10, {{"events", 10}}}; });
  // The status moves on to OK only once a sample has been handed over.
  EXPECT_EQ(table.Lookup(kApiTrafficName)->status, health::checkin::kStarted)
      << "no sample went out";
  EXPECT_EQ(ticks.Len(), 0u);
}

TEST(GetApiTraffic, ReadsTheClientsOwnStatistics) {
  fakes::FakeServiceApi fake;
  auto client = api::NewClient("tok", fake.HttpUrl() + "/api",
                               std::make_shared<net::Transport>(net::TransportConfig{}));
  api::Event e{.type = "t", .message = "traffic"};
  ASSERT_TRUE(client->Events().Create(e).ok());
  ASSERT_TRUE(client->Agents().CheckIn(9, "kx-mssql-metrics", api::AgentStatus{.pid = 1}).ok());
  // Taken after the last request and before the task runs, so both see the same counters.
  const api::Stats expected = api::GetStats();
  // A lower bound, because the counters belong to the process and not to this client.
  ASSERT_GE(expected.requests, 2u);
  ASSERT_TRUE(expected.bytes_by_segment.contains("events"));
  ASSERT_TRUE(expected.bytes_by_segment.contains("hosts"));

  base::FakeClock clock(kStart);
  health::checkin::Table table(clock);
  auto state = table.StartWithTimeout(kApiTrafficName, 0s);
  base::Chan<base::Time> ticks(1);
  ASSERT_TRUE(ticks.Send(kStart));
  ticks.Close();
  base::Chan<telemetry::Sample> samples(1);
  GetApiTraffic(samples, 9, "kx-mssql-metrics", ticks, *state);

  std::optional<telemetry::Sample> s = samples.TryRecv();
  ASSERT_TRUE(s.has_value());
  Points got = PointsOf(*s);
  const std::string P = "agents.kx_mssql_metrics.api.";
  // operator[] gives a zero point for a name that is absent, so a missing metric fails the
  // comparison.
  EXPECT_EQ(got[P + "total.req_count"], (Point{static_cast<double>(expected.requests), 'd'}));
  EXPECT_EQ(got[P + "total.bytes_sent"], (Point{static_cast<double>(expected.bytes_total), 'd'}));
  // With a single tick the increase equals the whole counter.
  EXPECT_EQ(got["agents.all.api.total.bytes_sent"],
            (Point{static_cast<double>(expected.bytes_total), 'c'}));
  EXPECT_EQ(got[P + "events.bytes_sent"],
            (Point{static_cast<double>(expected.bytes_by_segment.at("events")), 'd'}));
  EXPECT_EQ(got[P + "hosts.bytes_sent"],
            (Point{static_cast<double>(expected.bytes_by_segment.at("hosts")), 'd'}));
}

}  // namespace
}  // namespace zi::aggregator::sys
