// What the collector tests share: a test SQL Server answering one
// collector's statement, a database handle on it, a check-in state, an
// environment that keeps the error reporter's lines, and a run of a few
// ticks through Collector::Run.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "health/checkin.h"
#include "mssql/collector.h"
#include "unit/tds/fakeserver.h"

namespace zi::mssql::testing {

using Points = std::map<std::string, telemetry::Specimen>;

// The points of `s` by name; every key must equal its point's name.
inline Points PointsOf(const telemetry::Sample& s) {
  Points out;
  for (const auto p : s.Points) out[std::string(p.Name)] = p.ToSpecimen();
  return out;
}

// One point, keyed by its name.
inline Points::value_type Point(const std::string& name, double value, uint8_t type) {
  return {name, telemetry::Specimen{name, value, type}};
}

// A result set of `columns` ({"name", "type"} pairs) and `rows`.
inline nlohmann::json ResultSet(const std::vector<std::pair<std::string, std::string>>& columns,
                                const nlohmann::json& rows) {
  nlohmann::json cols = nlohmann::json::array();
  for (const auto& [name, type] : columns) cols.push_back({{"name", name}, {"type", type}});
  return {{"columns", cols}, {"rows", rows}};
}

// A scenario answering `sql` with `results`: a list of result items, or one
// item alone (a brace list of one JSON value is that value, not a list).
inline std::string Scenario(std::string_view sql, const nlohmann::json& results) {
  nlohmann::json items = results.is_array() ? results : nlohmann::json::array({results});
  nlohmann::json s = {
      {"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}},
      {"queries", {{{"text", std::string(sql)}, {"results", items}}}},
  };
  return s.dump();
}

inline const base::Time kFirstTick =
    base::Time(std::chrono::seconds(1715000000)) + std::chrono::milliseconds(2);

struct CollectorHarness {
  tds::testing::FakeServer srv;
  std::optional<tds::DB> db;
  base::FakeClock clock;
  health::checkin::Table table{clock};
  std::shared_ptr<health::checkin::State> state;
  std::vector<std::string> warnings, debugs;
  CollectorEnv env;

  CollectorHarness(const std::string& scenario, std::string_view task) : srv(scenario) {
    if (srv.port() != 0) {
      auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
      if (conn) db.emplace(*conn);
    }
    state = table.StartWithTimeout(task, base::Duration(0));
    env.host = 77;
    env.log_warnln = [this](std::string_view l) { warnings.emplace_back(l); };
    env.log_debugln = [this](std::string_view l) { debugs.emplace_back(l); };
    env.uptime = [] { return 1u; };
  }

  // Queues `n` ticks a second apart from kFirstTick, runs `c` until they
  // are used up (or the collector ends) and returns the Samples it sent.
  // `left`, when given, receives the number of ticks never taken.
  std::vector<telemetry::Sample> Run(Collector& c, size_t n, size_t* left = nullptr) {
    base::Chan<base::Time> ticks(n);
    for (size_t i = 0; i < n; ++i) EXPECT_TRUE(ticks.TrySend(kFirstTick + std::chrono::seconds(i)));
    ticks.Close();
    base::Chan<telemetry::Sample> samples(n);
    c.Run(samples, ticks, *db, *state);
    samples.Close();
    if (left) *left = ticks.Len();
    std::vector<telemetry::Sample> out;
    while (auto s = samples.Recv()) out.push_back(std::move(*s));
    return out;
  }
};

}  // namespace zi::mssql::testing
