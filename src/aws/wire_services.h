// The CloudWatch, RDS and CloudWatch Logs interfaces over the wire, and the
// session opener that builds them from the AWS configuration chain.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/client.h"
#include "aws/credential_chain.h"
#include "aws/services.h"
#include "base/mutex.h"

namespace zi::aws {

inline const Service kCloudWatch{"CloudWatch", "monitoring", "monitoring"};
inline const Service kRds{"RDS", "rds", "rds"};
inline const Service kLogs{"CloudWatch Logs", "logs", "logs"};

inline constexpr const char* kCloudWatchVersion = "2010-08-01";
inline constexpr const char* kRdsVersion = "2014-10-31";
inline constexpr const char* kLogsTargetPrefix = "Logs_20140328";

// Query protocol; answers that break the documented shape (a number that is
// not one, a datapoint without a time) are kProtocol errors naming the value.
class WireCloudWatch : public CloudWatchAPI {
 public:
  explicit WireCloudWatch(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  base::Result<ListMetricsOutput> ListMetrics(const ListMetricsInput& in) override;
  base::Result<GetMetricStatisticsOutput> GetMetricStatistics(
      const GetMetricStatisticsInput& in) override;

 private:
  std::shared_ptr<Client> client_;
};

class WireRDS : public RDSAPI {
 public:
  explicit WireRDS(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  base::Result<std::vector<DBInstance>> DescribeDBInstances(const std::string& identifier) override;
  base::Result<std::vector<DBCluster>> DescribeDBClusters(const std::string& identifier) override;

 private:
  std::shared_ptr<Client> client_;
};

// JSON protocol.
class WireLogs : public LogsAPI {
 public:
  explicit WireLogs(std::shared_ptr<Client> client) : client_(std::move(client)) {}
  base::Result<GetLogEventsOutput> GetLogEvents(const GetLogEventsInput& in) override;

 private:
  std::shared_ptr<Client> client_;
};

// The three clients over one configuration (so one credential cache) and
// one HTTP client, each with `retry`.
std::shared_ptr<Session> NewSession(Config config, std::shared_ptr<net::HttpClient> http,
                                    base::Clock& clock,
                                    RetryPolicy retry = RetryPolicy::Standard());

// Loads the configuration chain (LoadConfigChain) on the first successful
// Open and keeps it, so that every session shares its credential cache; a
// non-empty region argument replaces the configured region. Open fails on
// configuration errors and when no credentials or no region were found.
// `http` null: EnvironmentHttpClient(); STS calls go through it too unless
// `chain` names another client. Thread-safe.
class ChainSessionOpener : public SessionOpener {
 public:
  ChainSessionOpener(Environment env, std::shared_ptr<net::HttpClient> http, base::Clock& clock,
                     ChainClients chain = {}, RetryPolicy retry = RetryPolicy::Standard());
  base::Result<std::shared_ptr<Session>> Open(const std::string& region) override;

 private:
  Environment env_;
  std::shared_ptr<net::HttpClient> http_ ZI_GUARDED_BY(mu_);
  base::Clock& clock_;
  ChainClients chain_;
  RetryPolicy retry_;
  // Guards http_ and loaded_; held while the chain loads, so it comes before
  // every lock that loading takes.
  base::Mutex mu_;
  std::optional<Config> loaded_ ZI_GUARDED_BY(mu_);
};

std::unique_ptr<SessionOpener> NewSessionOpener(Environment env,
                                                std::shared_ptr<net::HttpClient> http,
                                                base::Clock& clock);

}  // namespace zi::aws
