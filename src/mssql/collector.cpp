#include "mssql/collector.h"

#include <chrono>
#include <utility>

namespace zi::mssql {

std::string AgentQueryComment(std::string_view tag_delimiters) {
  if (tag_delimiters.empty()) throw base::Fault("agentQueryComment: empty tag delimiters");
  std::string out = "/*kxopts";
  out += tag_delimiters.front();
  out += "sampleexplain*/ ";
  return out;
}

std::unique_ptr<log::logerr::ErrorState> NewCollectorReporter(std::string_view name,
                                                              const CollectorEnv& env) {
  log::LineFunc warn = env.log_warnln ? env.log_warnln : log::LineAt(log::LogLevel::kWarn);
  log::LineFunc debug = env.log_debugln ? env.log_debugln : log::LineAt(log::LogLevel::kDebug);
  std::vector<log::logerr::Option> options = {log::logerr::WithDigestor(log::logerr::DigestorCode),
                                              log::logerr::WithMaxFramesToLog(0),
                                              log::logerr::WithDebugLogger(std::move(debug))};
  if (env.uptime) options.push_back(log::logerr::WithUptime(env.uptime));
  return log::logerr::ErrorState::New(std::string(name) + " error", std::move(warn), options);
}

telemetry::ts::Ts TickTs(base::Time t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<telemetry::ts::Ts>(secs);
}

Collector::Collector(std::unique_ptr<CollectorBody> body, const CollectorEnv& env)
    : body_(std::move(body)),
      name_(body_ ? std::string(body_->Name()) : std::string()),
      host_(env.host),
      query_(env.query_comment + std::string(body_ ? body_->Sql() : std::string_view())),
      errors_(NewCollectorReporter(name_, env)) {
  if (!body_) throw base::Fault("Collector: no body");
}

std::optional<telemetry::Sample> Collector::Pass(base::Time tick, tds::DB& db,
                                                 health::checkin::State& state) {
  telemetry::Sample sample{host_, TickTs(tick), {}};
  auto rows = db.Query(query_);
  if (!rows) {
    errors_->Update(rows.error());
    state.Error("");
    return std::nullopt;
  }
  tds::RowIter& it = *rows;
  auto walked = RowsLoop(it, errors_.get(), &state,
                         [&]() -> base::Result<void> { return body_->Row(it, sample); });
  if (!walked) return std::nullopt;
  body_->Finish(sample, *errors_);
  if (sample.Points.empty()) return std::nullopt;
  return sample;
}

void Collector::Run(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                    tds::DB& db, health::checkin::State& state) {
  while (auto tick = ticks.Recv()) {
    auto sample = Pass(*tick, db, state);
    if (sample && !samples.Send(std::move(*sample))) return;
  }
}

}  // namespace zi::mssql
