// The surroundings of the CloudWatch monitor in tests: fake AWS, fake clock,
// own check-in and feature tables, a quiet environment and a tick queue the
// test feeds.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "aws/cloudwatch.h"
#include "aws/cwmetrics.h"
#include "aws/enhanced.h"
#include "fake_aws.h"
#include "health/checkin.h"
#include "health/features.h"
#include "log/current_error.h"
#include "polytick/polytick.h"
#include "support/fake_subscriber.h"
#include "telemetry/ts.h"

namespace zi::aws::testing {

inline constexpr telemetry::ts::Ts kNoon = 1577880000;  // 2020-01-01T12:00:00Z

// The collection loop's subscription, whose ticks the test sends itself.
struct FakeSubscriber : ::zi::testing::FakeSubscriber {
  FakeSubscriber() : ::zi::testing::FakeSubscriber("GetCloudWatchMetrics") {}
};

struct MonitorFixture {
  base::FakeClock clock{telemetry::ts::Time(kNoon)};
  health::checkin::Table checkins{clock};
  health::features::Table feature_table{clock};
  std::shared_ptr<health::features::Feature> feature =
      feature_table.Register("CloudWatch Metrics", "CloudWatch metrics");
  FakeOpener opener;
  std::vector<std::string> tracker_warnings;
  log::CurrentError tracker{clock,
                            std::chrono::hours(1),
                            false,
                            "",
                            [this](std::string_view s) { tracker_warnings.emplace_back(s); },
                            nullptr};
  MonitorDeps deps;

  MonitorFixture() {
    ClearCloudWatchMetricsCache();
    SetEnhancedMonitoringSettings({});
    deps.opener = &opener;
    deps.clock = &clock;
    deps.checkins = &checkins;
    deps.current_error = &tracker;
    deps.host = 4242;
    // Every name is its own canonical name: only RDS endpoint names match.
    deps.rds.Resolve =
        [](const std::string& name) -> std::expected<std::string, host::ResolveError> {
      return name;
    };
    deps.env =
        EnvProbe{[](const std::string&) -> std::optional<std::string> { return std::nullopt; },
                 [](const std::string&) { return false; },
                 [](const std::string&, const std::string&) -> base::Result<void> { return {}; }};
  }
  ~MonitorFixture() {
    ClearCloudWatchMetricsCache();
    SetEnhancedMonitoringSettings({});
  }

  FakeSession& session() { return *opener.session; }
};

inline constexpr const char* kEnvDiagnostics =
    "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found";

}  // namespace zi::aws::testing
