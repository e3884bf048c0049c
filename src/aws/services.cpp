/*
 * Turns typed CloudWatch, RDS and CloudWatch Logs requests into calls on one shared Client, and
 * the answers back into typed outputs. CloudWatch and RDS calls send flat parameters through
 * CallQuery and read the XML under the "<op>Result" element; the Logs call sends and reads JSON
 * through CallJson. Errors from the client are passed on unchanged, while an answer of the wrong
 * shape becomes a protocol error naming the service and operation. ChainSessionOpener loads the
 * configuration on first use, caches it under a mutex and builds each session from its own copy,
 * so a region override stays with that session.
 */
#include <charconv>
#include <utility>

#include "aws/wire_services.h"

namespace zi::aws {

namespace {

// Marks an answer that arrived but could not be understood, as opposed to an error the client
// returned. The kProtocol kind is what lets callers tell the two apart.
base::Error Malformed(const Service& svc, std::string_view op, const std::string& what) {
  return base::Error(svc.id + " " + std::string(op) + ": " + what, base::ErrorKind::kProtocol);
}

// Reads optional fields of one element; the first bad value is kept in
// `error` and later reads are skipped.
struct FieldReader {
  // The first three members are references or views, so a reader must not outlive the element it
  // reads or the operation name.
  const Service& svc;
  std::string_view op;
  const XmlNode& node;
  // Check this after the last read and before using the record: a bad value and an absent one both
  // come back as nullopt, and only this field tells them apart.
  std::optional<base::Error> error;

  // Any text is acceptable here, so this can neither set `error` nor be stopped by an earlier one.
  std::optional<std::string> Str(std::string_view name) const { return node.ChildText(name); }

  // An absent element gives nullopt without an error. The whole text must be consumed: "12.5" is
  // accepted, but "12.5x" stops at the "x", leaves p short of end and is recorded as malformed.
  std::optional<double> Double(std::string_view name) {
    auto text = node.ChildText(name);
    if (!text || error) return std::nullopt;
    double v = 0;
    const char* end = text->data() + text->size();
    // from_chars ignores the process locale, so "." is the decimal point whatever locale is set.
    auto [p, ec] = std::from_chars(text->data(), end, v);
    if (ec != std::errc() || p != end || text->empty()) {
      error = Malformed(svc, op, std::string(name) + " \"" + *text + "\" is not a number");
      return std::nullopt;
    }
    return v;
  }

  // Follows the same rules as Double, for whole numbers: "60" gives 60, "60.5" stops at the dot
  // and is an error, and a value beyond 64 bits is reported through ec.
  std::optional<int64_t> Int(std::string_view name) {
    auto text = node.ChildText(name);
    if (!text || error) return std::nullopt;
    int64_t v = 0;
    const char* end = text->data() + text->size();
    auto [p, ec] = std::from_chars(text->data(), end, v);
    if (ec != std::errc() || p != end || text->empty()) {
      error = Malformed(svc, op, std::string(name) + " \"" + *text + "\" is not an integer");
      return std::nullopt;
    }
    return v;
  }

  // Only the exact lower-case words count; "True" or "1" is recorded as an error rather than read
  // as false.
  std::optional<bool> Bool(std::string_view name) {
    auto text = node.ChildText(name);
    if (!text || error) return std::nullopt;
    if (*text == "true") return true;
    if (*text == "false") return false;
    error = Malformed(svc, op, std::string(name) + " \"" + *text + "\" is not true or false");
    return std::nullopt;
  }
};

// Writes the list in the numbered form of the query protocol, which counts from 1: dims[0] becomes
// "Dimensions.member.1.Name" and "Dimensions.member.1.Value".
void AddDimensions(QueryParams& params, const std::vector<Dimension>& dims) {
  for (size_t i = 0; i < dims.size(); ++i) {
    const std::string p = "Dimensions.member." + std::to_string(i + 1) + ".";
    params.emplace_back(p + "Name", dims[i].Name);
    // Leaving the Value parameter out makes the filter match on the name alone, which is how an
    // empty Value comes to mean any value.
    if (!dims[i].Value.empty()) params.emplace_back(p + "Value", dims[i].Value);
  }
}

// The element under the root that holds an action's answer.
base::Result<const XmlNode*> ResultOf(const Service& svc, std::string_view op,
                                      const XmlNode& root) {
  // For "ListMetrics" this looks for "ListMetricsResult". The pointer returned points into `root`,
  // so the caller must keep the parsed answer alive while using it.
  const XmlNode* r = root.Child(std::string(op) + "Result");
  if (r == nullptr)
    return std::unexpected(Malformed(svc, op, "answer without " + std::string(op) + "Result"));
  return r;
}

}  // namespace

// Fetches a single page. To read the rest, the caller passes the returned NextToken back in with
// the same filters until it is absent or empty.
base::Result<ListMetricsOutput> WireCloudWatch::ListMetrics(const ListMetricsInput& in) {
  QueryParams params;
  if (!in.Namespace.empty()) params.emplace_back("Namespace", in.Namespace);
  AddDimensions(params, in.Dimensions);
  // An empty token is treated like none, so it asks for the first page again; a paging loop must
  // therefore stop on empty as well as on absent.
  if (in.NextToken && !in.NextToken->empty()) params.emplace_back("NextToken", *in.NextToken);
  auto root = client_->CallQuery(kCloudWatch, "ListMetrics", kCloudWatchVersion, params);
  if (!root) return std::unexpected(root.error());
  auto result = ResultOf(kCloudWatch, "ListMetrics", *root);
  if (!result) return std::unexpected(result.error());
  ListMetricsOutput out;
  // A missing Metrics element yields an empty list, not an error. Missing names and values inside
  // a metric become empty strings in the same lenient way.
  if (const XmlNode* metrics = (*result)->Child("Metrics")) {
    for (const XmlNode* m : metrics->Children("member")) {
      Metric metric;
      metric.Namespace = m->ChildText("Namespace").value_or("");
      metric.MetricName = m->ChildText("MetricName").value_or("");
      if (const XmlNode* dims = m->Child("Dimensions")) {
        for (const XmlNode* d : dims->Children("member")) {
          metric.Dimensions.push_back(
              {d->ChildText("Name").value_or(""), d->ChildText("Value").value_or("")});
        }
      }
      out.Metrics.push_back(std::move(metric));
    }
  }
  out.NextToken = (*result)->ChildText("NextToken");
  return out;
}

// Datapoints keep the order of the answer, so callers that need the latest one must compare
// timestamps. One malformed datapoint fails the whole call instead of being dropped silently.
base::Result<GetMetricStatisticsOutput> WireCloudWatch::GetMetricStatistics(
    const GetMetricStatisticsInput& in) {
  QueryParams params;
  params.emplace_back("Namespace", in.Namespace);
  params.emplace_back("MetricName", in.MetricName);
  AddDimensions(params, in.Dimensions);
  params.emplace_back("StartTime", FormatIso8601(in.StartTime));
  params.emplace_back("EndTime", FormatIso8601(in.EndTime));
  params.emplace_back("Period", std::to_string(in.Period));
  for (size_t i = 0; i < in.Statistics.size(); ++i) {
    params.emplace_back("Statistics.member." + std::to_string(i + 1), in.Statistics[i]);
  }
  constexpr std::string_view op = "GetMetricStatistics";
  auto root = client_->CallQuery(kCloudWatch, op, kCloudWatchVersion, params);
  if (!root) return std::unexpected(root.error());
  auto result = ResultOf(kCloudWatch, op, *root);
  if (!result) return std::unexpected(result.error());
  GetMetricStatisticsOutput out;
  out.Label = (*result)->ChildText("Label").value_or("");
  if (const XmlNode* points = (*result)->Child("Datapoints")) {
    for (const XmlNode* p : points->Children("member")) {
      Datapoint dp;
      auto ts = p->ChildText("Timestamp");
      // The timestamp is the one mandatory field: without it a datapoint cannot be placed in time,
      // whereas a statistic that was not requested is simply absent.
      if (!ts) return std::unexpected(Malformed(kCloudWatch, op, "datapoint without Timestamp"));
      auto t = ParseIso8601(*ts);
      if (!t)
        return std::unexpected(Malformed(kCloudWatch, op, "Timestamp: " + t.error().message()));
      dp.Timestamp = *t;
      // A fresh reader for each datapoint, bound to that element and starting with no error.
      FieldReader f{kCloudWatch, op, *p, std::nullopt};
      dp.SampleCount = f.Double("SampleCount");
      dp.Sum = f.Double("Sum");
      dp.Minimum = f.Double("Minimum");
      dp.Maximum = f.Double("Maximum");
      dp.Average = f.Double("Average");
      dp.Unit = f.Str("Unit").value_or("");
      // One check covers all the reads above, because after the first bad number the later ones
      // return nullopt and leave the error as it is.
      if (f.error) return std::unexpected(*f.error);
      out.Datapoints.push_back(std::move(dp));
    }
  }
  return out;
}

// An answer without a DBInstances element gives an empty vector, so success does not prove that
// the instance exists; callers must check for empty before taking the first entry.
base::Result<std::vector<DBInstance>> WireRDS::DescribeDBInstances(const std::string& identifier) {
  constexpr std::string_view op = "DescribeDBInstances";
  auto root = client_->CallQuery(kRds, op, kRdsVersion, {{"DBInstanceIdentifier", identifier}});
  if (!root) return std::unexpected(root.error());
  auto result = ResultOf(kRds, op, *root);
  if (!result) return std::unexpected(result.error());
  std::vector<DBInstance> out;
  if (const XmlNode* list = (*result)->Child("DBInstances")) {
    for (const XmlNode* n : list->Children("DBInstance")) {
      FieldReader f{kRds, op, *n, std::nullopt};
      DBInstance i;
      i.DBInstanceIdentifier = f.Str("DBInstanceIdentifier");
      i.DBInstanceClass = f.Str("DBInstanceClass");
      i.Engine = f.Str("Engine");
      i.EngineVersion = f.Str("EngineVersion");
      i.EnhancedMonitoringResourceArn = f.Str("EnhancedMonitoringResourceArn");
      i.MonitoringInterval = f.Int("MonitoringInterval");
      i.DbiResourceId = f.Str("DbiResourceId");
      i.AvailabilityZone = f.Str("AvailabilityZone");
      i.MultiAZ = f.Bool("MultiAZ");
      // Without this check a malformed MonitoringInterval or MultiAZ would look as if the service
      // had not sent it.
      if (f.error) return std::unexpected(*f.error);
      out.push_back(std::move(i));
    }
  }
  return out;
}

// Works like DescribeDBInstances, with the cluster list and its fewer fields; here MultiAZ is the
// only field that can make a record malformed.
base::Result<std::vector<DBCluster>> WireRDS::DescribeDBClusters(const std::string& identifier) {
  constexpr std::string_view op = "DescribeDBClusters";
  auto root = client_->CallQuery(kRds, op, kRdsVersion, {{"DBClusterIdentifier", identifier}});
  if (!root) return std::unexpected(root.error());
  auto result = ResultOf(kRds, op, *root);
  if (!result) return std::unexpected(result.error());
  std::vector<DBCluster> out;
  if (const XmlNode* list = (*result)->Child("DBClusters")) {
    for (const XmlNode* n : list->Children("DBCluster")) {
      FieldReader f{kRds, op, *n, std::nullopt};
      DBCluster c;
      c.DBClusterIdentifier = f.Str("DBClusterIdentifier");
      c.Engine = f.Str("Engine");
      c.EngineVersion = f.Str("EngineVersion");
      c.MultiAZ = f.Bool("MultiAZ");
      if (f.error) return std::unexpected(*f.error);
      out.push_back(std::move(c));
    }
  }
  return out;
}

base::Result<GetLogEventsOutput> WireLogs::GetLogEvents(const GetLogEventsInput& in) {
  constexpr std::string_view op = "GetLogEvents";
  nlohmann::json input = {{"logGroupName", in.LogGroupName}, {"logStreamName", in.LogStreamName}};
  // Options that are unset are left out of the JSON altogether, so the service applies its own
  // defaults instead of receiving a null or a zero.
  if (in.StartTime) input["startTime"] = *in.StartTime;
  if (in.EndTime) input["endTime"] = *in.EndTime;
  if (in.StartFromHead) input["startFromHead"] = *in.StartFromHead;
  if (in.Limit) input["limit"] = *in.Limit;
  if (in.NextToken) input["nextToken"] = *in.NextToken;
  auto reply = client_->CallJson(kLogs, kLogsTargetPrefix, op, input);
  if (!reply) return std::unexpected(reply.error());
  GetLogEventsOutput out;
  // A null reply counts as success with no events. This has to come before the object check, which
  // would reject null.
  if (reply->is_null()) return out;
  if (!reply->is_object())
    return std::unexpected(Malformed(kLogs, op, "reply is not a JSON object"));
  // Unlike FieldReader, these two helpers treat a value of the wrong type as absent, so a stray
  // field does not fail the call.
  auto str = [](const nlohmann::json& o, const char* key) -> std::optional<std::string> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
  };
  // A JSON number with a fraction, such as 1.5, is not an integer to the library and gives
  // nullopt.
  auto num = [](const nlohmann::json& o, const char* key) -> std::optional<int64_t> {
    auto it = o.find(key);
    if (it == o.end() || !it->is_number_integer()) return std::nullopt;
    return it->get<int64_t>();
  };
  if (auto events = reply->find("events"); events != reply->end() && events->is_array()) {
    for (const auto& e : *events) {
      // Elements that are not objects are skipped, so Events can be shorter than the array
      // received.
      if (!e.is_object()) continue;
      out.Events.push_back({str(e, "message"), num(e, "timestamp"), num(e, "ingestionTime")});
    }
  }
  out.NextForwardToken = str(*reply, "nextForwardToken");
  out.NextBackwardToken = str(*reply, "nextBackwardToken");
  return out;
}

namespace {

// The three wire clients hold the same Client, and so share one configuration and transport. The
// accessors return references to members, which are valid only while the session lives.
class WireSession : public Session {
 public:
  explicit WireSession(std::shared_ptr<Client> client) : cw_(client), rds_(client), logs_(client) {}
  CloudWatchAPI& CloudWatch() override { return cw_; }
  RDSAPI& RDS() override { return rds_; }
  LogsAPI& Logs() override { return logs_; }

 private:
  WireCloudWatch cw_;
  WireRDS rds_;
  WireLogs logs_;
};

}  // namespace

std::shared_ptr<Session> NewSession(Config config, std::shared_ptr<net::HttpClient> http,
                                    base::Clock& clock, RetryPolicy retry) {
  auto client = std::make_shared<Client>(std::move(config), std::move(http), clock);
  // Set before the client is handed to the session, so no call can run without the requested
  // policy.
  client->SetRetryPolicy(std::move(retry));
  return std::make_shared<WireSession>(std::move(client));
}

ChainSessionOpener::ChainSessionOpener(Environment env, std::shared_ptr<net::HttpClient> http,
                                       base::Clock& clock, ChainClients chain, RetryPolicy retry)
    : env_(std::move(env)),
      http_(std::move(http)),
      clock_(clock),
      chain_(std::move(chain)),
      retry_(std::move(retry)) {}

// The lock is held during loading, so simultaneous first callers wait for one load instead of each
// starting their own. A failed load is not stored, and the next Open tries again.
base::Result<std::shared_ptr<Session>> ChainSessionOpener::Open(const std::string& region) {
  Config cfg;
  std::shared_ptr<net::HttpClient> http;
  {
    base::MutexLock lock(mu_);
    // Created at most once, when no transport was supplied, and then shared by the sessions opened
    // later.
    if (!http_) http_ = EnvironmentHttpClient();
    if (!loaded_) {
      // Works on a copy because the chain is moved into the loader; chain_ must stay intact for
      // another attempt if loading fails.
      ChainClients chain = chain_;
      if (!chain.sts) chain.sts = http_;  // STS goes the way the calls go (proxies)
      auto loaded = LoadConfigChain(env_, clock_, std::move(chain));
      if (!loaded) return std::unexpected(loaded.error());
      loaded_ = std::move(*loaded);
    }
    // Copied so that the region override below does not touch the cache: after Open("eu-west-1"),
    // Open("") still gets the configured region.
    cfg = *loaded_;
    http = http_;
  }
  if (!region.empty()) cfg.Region = region;
  // Checked after the override, so that the configuration judged is the one the session will use,
  // including a region given only by the caller.
  if (auto usable = cfg.Check(); !usable) return std::unexpected(usable.error());
  return NewSession(std::move(cfg), std::move(http), clock_, retry_);
}

std::unique_ptr<SessionOpener> NewSessionOpener(Environment env,
                                                std::shared_ptr<net::HttpClient> http,
                                                base::Clock& clock) {
  return std::make_unique<ChainSessionOpener>(std::move(env), std::move(http), clock);
}

}  // namespace zi::aws
