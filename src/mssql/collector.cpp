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

namespace {

// The length of the UTF-8 encoded Unicode white-space character at the start
// (or, with `back`, at the end) of `s`, or 0.
size_t SpaceAt(std::string_view s, bool back) {
  if (s.empty()) return 0;
  unsigned char c = static_cast<unsigned char>(back ? s.back() : s.front());
  if (c == ' ' || (c >= '\t' && c <= '\r')) return 1;
  // Multi-byte white space: U+0085, U+00A0, U+1680, U+2000..U+200A,
  // U+2028, U+2029, U+202F, U+205F, U+3000.
  static constexpr std::string_view kWide[] = {"\u0085", "\u00A0", "\u1680", "\u2000", "\u2001",
                                               "\u2002", "\u2003", "\u2004", "\u2005", "\u2006",
                                               "\u2007", "\u2008", "\u2009", "\u200A", "\u2028",
                                               "\u2029", "\u202F", "\u205F", "\u3000"};
  for (std::string_view w : kWide) {
    if (back ? s.ends_with(w) : s.starts_with(w)) return w.size();
  }
  return 0;
}

}  // namespace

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

std::string_view TrimWhiteSpace(std::string_view s) {
  while (size_t n = SpaceAt(s, false)) s.remove_prefix(n);
  while (size_t n = SpaceAt(s, true)) s.remove_suffix(n);
  return s;
}

std::string ScrubMetricNameComponent(std::string_view raw) {
  std::string out = telemetry::ScrubMetricNameComponent(TrimWhiteSpace(raw));
  if (out.size() > kMaxComponentBytes) out.resize(kMaxComponentBytes);
  return out;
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
  return Read(tick, db, state).sample;
}

Collector::Outcome Collector::Read(base::Time tick, tds::DB& db, health::checkin::State& state) {
  body_->BeforeQuery();
  telemetry::Sample sample{host_, TickTs(tick), {}};
  if (body_->ResultShape() == CollectorBody::Shape::kSingleRow)
    return ReadSingleRow(std::move(sample), db, state);
  return ReadRows(std::move(sample), db, state);
}

Collector::Outcome Collector::ReadRows(telemetry::Sample sample, tds::DB& db,
                                       health::checkin::State& state) {
  auto rows = db.Query(query_);
  if (!rows) {
    errors_->Update(rows.error());
    state.Error("");
    return {};
  }
  tds::RowIter& it = *rows;
  auto walked = RowsLoop(it, errors_.get(), &state,
                         [&]() -> base::Result<void> { return body_->Row(it, sample); });
  if (!walked) return {};
  body_->Finish(sample, *errors_);
  if (sample.Points.empty()) return {.read = true};
  return {.read = true, .sample = std::move(sample)};
}

Collector::Outcome Collector::ReadSingleRow(telemetry::Sample sample, tds::DB& db,
                                            health::checkin::State& state) {
  auto fail = [&](const base::Error& e) {
    errors_->Update(e);
    state.Error("");
    return Outcome{};
  };
  auto rows = db.Query(query_);
  if (!rows) return fail(rows.error());
  tds::RowIter& it = *rows;
  base::Result<void> scanned;
  if (it.Next()) {
    scanned = body_->Row(it, sample);
  } else if (it.Err()) {
    scanned = std::unexpected(*it.Err());
  } else {
    scanned = base::Fail(std::string(tds::kNoRows), base::ErrorKind::kNotFound);
  }
  // The rest of the result is not wanted; its close error changes nothing
  // about the row already read.
  (void)it.Close();
  if (!scanned) return fail(scanned.error());
  body_->Finish(sample, *errors_);
  if (sample.Points.empty()) {
    state.Error("");
    return {.read = true};
  }
  state.Ok();
  return {.read = true, .sample = std::move(sample)};
}

void Collector::Run(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks,
                    tds::DB& db, health::checkin::State& state) {
  while (auto tick = ticks.Recv()) {
    Outcome out = Read(*tick, db, state);
    if (out.sample && !samples.Send(std::move(*out.sample))) return;
    if (out.read && !body_->AfterTick(state)) return;
  }
}

}  // namespace zi::mssql
