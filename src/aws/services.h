// The CloudWatch, CloudWatch Logs and RDS calls the RDS monitors make, as
// interfaces, so that the monitors can be tested with in-process fakes and
// the wire clients (services.cpp) against the test AWS endpoints.
//
// Field names follow the AWS API reference. Optional fields are absent when
// the answer does not carry them; the monitors decide what absence means.
// Every error is a base::Error whose code() is the AWS error code when AWS
// sent one (the rate-limited reporters key on it).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace zi::aws {

struct Dimension {
  std::string Name;
  std::string Value;
  bool operator==(const Dimension&) const = default;
};

struct Metric {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
  bool operator==(const Metric&) const = default;
};

// CloudWatch ListMetrics: the metrics of a namespace matching every
// dimension filter (a filter with an empty Value matches any value).
struct ListMetricsInput {
  std::string Namespace;
  std::vector<Dimension> Dimensions;
  std::optional<std::string> NextToken;
};
struct ListMetricsOutput {
  std::vector<Metric> Metrics;
  std::optional<std::string> NextToken;  // absent or empty on the last page
};

// CloudWatch GetMetricStatistics.
struct GetMetricStatisticsInput {
  std::string Namespace;
  std::string MetricName;
  std::vector<Dimension> Dimensions;
  base::Time StartTime;
  base::Time EndTime;
  int Period = 60;                      // seconds
  std::vector<std::string> Statistics;  // "SampleCount", "Sum", "Minimum", "Maximum", "Average"
};
struct Datapoint {
  base::Time Timestamp;
  std::optional<double> SampleCount;
  std::optional<double> Sum;
  std::optional<double> Minimum;
  std::optional<double> Maximum;
  std::optional<double> Average;
  std::string Unit;
};
struct GetMetricStatisticsOutput {
  std::string Label;
  std::vector<Datapoint> Datapoints;  // in no particular order
};

// RDS DescribeDBInstances / DescribeDBClusters with one identifier.
struct DBInstance {
  std::optional<std::string> DBInstanceIdentifier;
  std::optional<std::string> DBInstanceClass;
  std::optional<std::string> Engine;
  std::optional<std::string> EngineVersion;
  std::optional<std::string> EnhancedMonitoringResourceArn;
  std::optional<int64_t> MonitoringInterval;  // seconds
  std::optional<std::string> DbiResourceId;
  std::optional<std::string> AvailabilityZone;
  std::optional<bool> MultiAZ;
};
struct DBCluster {
  std::optional<std::string> DBClusterIdentifier;
  std::optional<std::string> Engine;
  std::optional<std::string> EngineVersion;
  std::optional<bool> MultiAZ;
};

// CloudWatch Logs GetLogEvents.
struct GetLogEventsInput {
  std::string LogGroupName;
  std::string LogStreamName;
  std::optional<int64_t> StartTime;  // Unix milliseconds
  std::optional<int64_t> EndTime;    // Unix milliseconds
  std::optional<bool> StartFromHead;
  std::optional<int> Limit;
  std::optional<std::string> NextToken;
};
struct OutputLogEvent {
  std::optional<std::string> Message;
  std::optional<int64_t> Timestamp;      // Unix milliseconds
  std::optional<int64_t> IngestionTime;  // Unix milliseconds
};
struct GetLogEventsOutput {
  std::vector<OutputLogEvent> Events;
  std::optional<std::string> NextForwardToken;
  std::optional<std::string> NextBackwardToken;
};

class CloudWatchAPI {
 public:
  virtual ~CloudWatchAPI() = default;
  virtual base::Result<ListMetricsOutput> ListMetrics(const ListMetricsInput& in) = 0;
  virtual base::Result<GetMetricStatisticsOutput> GetMetricStatistics(
      const GetMetricStatisticsInput& in) = 0;
};

class RDSAPI {
 public:
  virtual ~RDSAPI() = default;
  virtual base::Result<std::vector<DBInstance>> DescribeDBInstances(
      const std::string& identifier) = 0;
  virtual base::Result<std::vector<DBCluster>> DescribeDBClusters(
      const std::string& identifier) = 0;
};

class LogsAPI {
 public:
  virtual ~LogsAPI() = default;
  virtual base::Result<GetLogEventsOutput> GetLogEvents(const GetLogEventsInput& in) = 0;
};

// What opening an AWS session gives: the three clients, sharing one
// configuration (credentials, region, endpoints) and transport. The clients
// may be used from several threads at once.
class Session {
 public:
  virtual ~Session() = default;
  virtual CloudWatchAPI& CloudWatch() = 0;
  virtual RDSAPI& RDS() = 0;
  virtual LogsAPI& Logs() = 0;
};

// Opens a session for `region` (empty: the configured region). Errors are
// configuration errors (a shared file that does not parse, an unknown
// profile, no credentials or region anywhere in the chain).
class SessionOpener {
 public:
  virtual ~SessionOpener() = default;
  virtual base::Result<std::shared_ptr<Session>> Open(const std::string& region) = 0;
};

}  // namespace zi::aws
