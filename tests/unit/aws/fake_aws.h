// In-process fakes of the AWS call interfaces for the monitor tests: scripted
// answers, recorded calls. Thread-safe (the statistics workers call
// concurrently).
#pragma once

#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "aws/services.h"

namespace zi::aws::testing {

// The lock covers the calls and the recorded lists. Tests fill pages and stats directly, without
// it, so this has to happen while no other thread is calling.
class FakeCloudWatch : public CloudWatchAPI {
 public:
  // Answers of ListMetrics, in order; the last one repeats.
  std::vector<base::Result<ListMetricsOutput>> pages;
  // GetMetricStatistics answers by metric name (missing: no datapoints).
  std::map<std::string, base::Result<GetMetricStatisticsOutput>> stats;

  base::Result<ListMetricsOutput> ListMetrics(const ListMetricsInput& in) override {
    std::lock_guard<std::mutex> lock(mu_);
    list_calls_.push_back(in);
    // Without this check pages.size() - 1 would wrap around for an empty vector and the index
    // below would point past its end.
    if (pages.empty()) return ListMetricsOutput{};
    // The call is recorded first, so the count is at least 1. With two pages the third call takes
    // min(2, 1) = 1, the last page. The count runs over the fake's whole life and does not restart
    // when a test replaces pages.
    const size_t i = std::min(list_calls_.size() - 1, pages.size() - 1);
    return pages[i];
  }
  base::Result<GetMetricStatisticsOutput> GetMetricStatistics(
      const GetMetricStatisticsInput& in) override {
    std::lock_guard<std::mutex> lock(mu_);
    stats_calls_.push_back(in);
    auto it = stats.find(in.MetricName);
    if (it == stats.end()) return GetMetricStatisticsOutput{};
    return it->second;
  }
  std::vector<ListMetricsInput> list_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    // Returns a copy made under the lock, so a test can walk it while workers go on recording.
    return list_calls_;
  }
  std::vector<GetMetricStatisticsInput> stats_calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return stats_calls_;
  }

 private:
  std::mutex mu_;
  std::vector<ListMetricsInput> list_calls_;
  std::vector<GetMetricStatisticsInput> stats_calls_;
};

// Answers the same lists whatever id is asked for. Both kinds of request go into one list, with
// the kind in front of the id, so their relative order can be checked. That list is read without
// the lock, once the calling threads are done.
class FakeRDS : public RDSAPI {
 public:
  base::Result<std::vector<DBInstance>> instances = std::vector<DBInstance>{};
  base::Result<std::vector<DBCluster>> clusters = std::vector<DBCluster>{};
  std::vector<std::string> calls;

  base::Result<std::vector<DBInstance>> DescribeDBInstances(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back("instance " + id);
    return instances;
  }
  base::Result<std::vector<DBCluster>> DescribeDBClusters(const std::string& id) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls.push_back("cluster " + id);
    return clusters;
  }

 private:
  std::mutex mu_;
};

class FakeLogs : public LogsAPI {
 public:
  // Answers in order; once they run out, no events.
  std::deque<base::Result<GetLogEventsOutput>> answers;
  // Called with each request before answering (may add answers).
  std::function<void(const GetLogEventsInput&)> on_call;

  base::Result<GetLogEventsOutput> GetLogEvents(const GetLogEventsInput& in) override {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(in);
    // Runs with the lock held: the callback may change answers directly, but calling calls() from
    // it would lock the same mutex twice.
    if (on_call) on_call(in);
    if (answers.empty()) return GetLogEventsOutput{};
    // Copied out before the pop, which destroys the front element.
    auto a = answers.front();
    answers.pop_front();
    return a;
  }
  std::vector<GetLogEventsInput> calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<GetLogEventsInput> calls_;
};

class FakeSession : public Session {
 public:
  // The accessors return references to these members, so what a test scripts here is what the
  // monitor sees. The references are valid as long as the session lives.
  FakeCloudWatch cw;
  FakeRDS rds;
  FakeLogs logs;
  CloudWatchAPI& CloudWatch() override { return cw; }
  RDSAPI& RDS() override { return rds; }
  LogsAPI& Logs() override { return logs; }
};

// Opens `session`, or fails with the next scripted error.
class FakeOpener : public SessionOpener {
 public:
  // Successful opens share this one session, so scripted answers and recorded calls carry over
  // when it is opened again.
  std::shared_ptr<FakeSession> session = std::make_shared<FakeSession>();
  std::deque<base::Error> failures;

  base::Result<std::shared_ptr<Session>> Open(const std::string& region) override {
    std::lock_guard<std::mutex> lock(mu_);
    // Recorded before the failure check, so failed attempts count too.
    regions_.push_back(region);
    if (!failures.empty()) {
      base::Error e = failures.front();
      failures.pop_front();
      return std::unexpected(e);
    }
    return std::shared_ptr<Session>(session);
  }
  std::vector<std::string> regions() {
    std::lock_guard<std::mutex> lock(mu_);
    return regions_;
  }

 private:
  std::mutex mu_;
  std::vector<std::string> regions_;
};

// Log text without the "pid[N] " part that lines at INFO and above carry.
inline std::string WithoutPid(const std::string& text) {
  std::string out;
  size_t i = 0;
  while (i < text.size()) {
    if (text.compare(i, 4, "pid[") == 0) {
      size_t j = i + 4;
      while (j < text.size() && text[j] >= '0' && text[j] <= '9') ++j;
      // Needs at least one digit and a closing "] ": "pid[12] x" becomes "x", while "pid[] x" is
      // copied unchanged.
      if (j > i + 4 && text.compare(j, 2, "] ") == 0) {
        i = j + 2;
        continue;
      }
    }
    out.push_back(text[i++]);
  }
  return out;
}
// Takes the lines by value, so the caller's vector keeps its text.
inline std::vector<std::string> WithoutPid(std::vector<std::string> lines) {
  for (auto& l : lines) l = WithoutPid(l);
  return lines;
}

// The default id matches the one the tests use for their host.
inline Metric RdsMetric(std::string name, std::string instance = "db-1") {
  return Metric{
      "AWS/RDS", std::move(name), {Dimension{"DBInstanceIdentifier", std::move(instance)}}};
}

}  // namespace zi::aws::testing
