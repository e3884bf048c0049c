#include "mssql/collector.h"

#include <chrono>
#include <utility>

namespace zi::mssql {

std::string agentQueryComment(std::string_view tagDelimiters) {
  if (tagDelimiters.empty()) throw base::Fault("agentQueryComment: empty tag delimiters");
  std::string out = "/*kxopts";
  out += tagDelimiters.front();
  out += "sampleexplain*/ ";
  return out;
}

namespace {

std::unique_ptr<logerr::ErrorState> NewReporter(std::string_view name, const CollectorEnv& env) {
  log::LineFunc warn = env.logWarnln ? env.logWarnln : log::LineAt(log::LogLevel::kWarn);
  log::LineFunc debug = env.logDebugln ? env.logDebugln : log::LineAt(log::LogLevel::kDebug);
  std::vector<logerr::Option> options = {logerr::WithDigestor(logerr::DigestorCode),
                                         logerr::WithMaxFramesToLog(0),
                                         logerr::WithDebugLogger(std::move(debug))};
  if (env.uptime) options.push_back(logerr::WithUptime(env.uptime));
  return logerr::ErrorState::New(std::string(name) + " error", std::move(warn), options);
}

ts::Ts TickTs(base::Time tick) {
  auto secs = std::chrono::floor<std::chrono::seconds>(tick.time_since_epoch()).count();
  return static_cast<ts::Ts>(secs);
}

}  // namespace

Collector::Collector(std::unique_ptr<CollectorBody> body, const CollectorEnv& env)
    : body_(std::move(body)),
      name_(body_ ? std::string(body_->Name()) : std::string()),
      host_(env.host),
      query_(env.queryComment + std::string(body_ ? body_->Sql() : std::string_view())),
      errors_(NewReporter(name_, env)) {
  if (!body_) throw base::Fault("Collector: no body");
}

std::optional<telemetry::Sample> Collector::Pass(base::Time tick, DB& db, checkin::State& state) {
  telemetry::Sample sample{host_, TickTs(tick), {}};
  auto rows = db.Query(query_);
  if (!rows) {
    errors_->Update(rows.error());
    state.Error("");
    return std::nullopt;
  }
  RowIter& it = *rows;
  auto walked = rowsLoop(it, errors_.get(), &state,
                         [&]() -> base::Result<void> { return body_->Row(it, sample); });
  if (!walked) return std::nullopt;
  body_->Finish(sample, *errors_);
  if (sample.Points.empty()) return std::nullopt;
  return sample;
}

void Collector::Run(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks, DB& db,
                    checkin::State& state) {
  while (auto tick = ticks.Recv()) {
    auto sample = Pass(*tick, db, state);
    if (sample && !samples.Send(std::move(*sample))) return;
  }
}

}  // namespace zi::mssql
