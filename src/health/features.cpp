/*
 * Tracks the state, severity and attributes of named features and publishes the whole list when
 * something visible has changed. Setters on a Feature end in SetLocked or SetAttribute, which
 * raise the table's changed flag; Sender::OnTick consumes that flag, takes snapshots under the
 * table's mutex and publishes them after releasing it. Every feature uses its table's mutex and
 * clock, so the table has to outlive its features. RegisterAgentFeatures sets up the agent's own
 * features from its options.
 */
#include "health/features.h"

#include <cstdio>

#include "base/error.h"
#include "base/format.h"
#include "log/log.h"
#include "telemetry/ts.h"

namespace zi::health::features {

std::string_view StateText(ServiceState state) {
  switch (state) {
    case ServiceState::kUninitialized:
      return "Uninitialized";
    case ServiceState::kUnsupported:
      return "Unsupported";
    case ServiceState::kDisabled:
      return "Disabled";
    case ServiceState::kInitializing:
      return "Initializing";
    case ServiceState::kCancelled:
      return "Cancelled";
    case ServiceState::kOk:
      return "Ok";
    case ServiceState::kSetupRequired:
      return "SetupRequired";
    case ServiceState::kTemporaryFailure:
      return "TemporaryFailure";
    case ServiceState::kFailed:
      return "Failed";
  }
  return "?";
}

std::string_view SeverityText(ServiceStateSeverity severity) {
  switch (severity) {
    case ServiceStateSeverity::kInfo:
      return "info";
    case ServiceStateSeverity::kWarn:
      return "warn";
    case ServiceStateSeverity::kError:
      return "error";
    case ServiceStateSeverity::kDefault:
      break;
  }
  return "?";
}

// Works on the numeric codes, so renumbering ServiceState would shift the severities: kOk (6)
// gives info, while kSetupRequired (7) gives warn. Each state that SetLocked accepts (2 to 9) gets
// a real severity here.
ServiceStateSeverity DefaultSeverity(ServiceState state) {
  const auto code = static_cast<uint8_t>(state);
  if (code >= 1 && code <= 6) return ServiceStateSeverity::kInfo;
  if (code == 7 || code == 8) return ServiceStateSeverity::kWarn;
  if (code == 9) return ServiceStateSeverity::kError;
  return ServiceStateSeverity::kDefault;
}

namespace {

uint8_t Code(ServiceState s) { return static_cast<uint8_t>(s); }
uint8_t Code(ServiceStateSeverity s) { return static_cast<uint8_t>(s); }

}  // namespace

Feature::Feature(Table& table, std::string name, std::string description, telemetry::ts::Ts now)
    : table_(table),
      name_(std::move(name)),
      description_(std::move(description)),
      state_starting_ts_(now),
      state_last_ts_(now) {}

void Feature::MirrorCheckin(checkin::State& state) {
  // A weak reference keeps the check-in state's callback from prolonging the feature's life. Once
  // the table and all other holders have let go of the feature, the callback does nothing.
  std::weak_ptr<Feature> self = weak_from_this();
  // Runs with the check-in state's mutex held; SetStateExtra takes the
  // feature table mutex inside it (state mutex, then feature table mutex).
  state.Subscribe([self](const std::string& status) {
    auto f = self.lock();
    if (!f) return;
    using S = ServiceState;
    constexpr auto kDef = ServiceStateSeverity::kDefault;
    if (status == checkin::kStarted) {
      f->SetStateExtra(S::kInitializing, kDef, "");
    } else if (status == checkin::kOk) {
      f->SetStateExtra(S::kOk, kDef, "");
    } else if (status == checkin::kWarn || status == checkin::kError) {
      f->SetStateExtra(S::kTemporaryFailure, kDef, "");
    } else if (status == checkin::kTimeout) {
      f->SetStateExtra(S::kTemporaryFailure, kDef, "timeout");
    } else if (status == checkin::kUnfinished) {
      f->SetStateExtra(S::kTemporaryFailure, kDef, "incorrect or missing db credentials");
    } else if (status == checkin::kExitedOk) {
      f->SetStateExtra(S::kCancelled, kDef, "");
    } else if (status == checkin::kExitedWarn || status == checkin::kExited) {
      f->SetStateExtra(S::kFailed, kDef, "");
    } else {
      log::Warnln("MirrorCheckin: unknown checkin state", status);
    }
  });
}

void Feature::OverrideOkState(ServiceState state, ServiceStateSeverity severity,
                              std::string_view extra) {
  // Code 1 (kUninitialized) is accepted here, unlike in SetLocked, because it is the value that
  // removes an override.
  if (Code(state) == 0 || Code(state) > 9 || Code(severity) > 3) throw base::Fault("invalid state");
  base::MutexLock lock(table_.mu_);  // feature table mutex (possibly inside a check-in state's)
  // Only stored: current_ stays as it is until the next kOk report passes through SetLocked.
  ok_override_ = StateValue{state, severity, std::string(extra)};
}

void Feature::SetAttribute(std::string_view key, std::string_view value) {
  if (key.empty()) throw base::Fault("blank attributes not allowed");
  const telemetry::ts::Ts now = telemetry::ts::Now(table_.clock_);
  base::MutexLock lock(table_.mu_);  // feature table mutex
  bool stored = false;
  // The first attribute creates the map and is stored whatever its value, so an engaged map has at
  // least one entry.
  if (!attributes_) {
    attributes_.emplace();
    (*attributes_)[std::string(key)] = std::string(value);
    stored = true;
  } else {
    auto it = attributes_->find(std::string(key));
    // A missing key reads as the empty string, so once the map exists, setting a new key to an
    // empty value stores nothing and raises no change.
    const std::string current = it == attributes_->end() ? std::string() : it->second;
    if (current != value) {
      (*attributes_)[std::string(key)] = std::string(value);
      stored = true;
    }
  }
  if (stored) {
    // Moves only when a value was really stored, whereas a state report moves the timestamp each
    // time.
    state_last_ts_ = now;
    table_.changed_ = true;
  }
}

void Feature::SetState(ServiceState state) {
  SetStateExtra(state, ServiceStateSeverity::kDefault, "");
}

void Feature::SetStateExtra(ServiceState state, ServiceStateSeverity severity,
                            std::string_view extra) {
  const telemetry::ts::Ts now = telemetry::ts::Now(table_.clock_);
  base::MutexLock lock(table_.mu_);  // feature table mutex (possibly inside a check-in state's)
  SetLocked(state, severity, extra, now);
}

// Test and change happen under one lock, so no other report can slip in between. The test looks at
// the state after any override: if Ok is overridden to Initializing, a kOk report leaves
// kInitializing here, and a call with `when` set to kOk returns false. The arguments are validated
// only if the test passes.
bool Feature::SetStateIf(ServiceState when, ServiceState state, ServiceStateSeverity severity,
                         std::string_view extra) {
  const telemetry::ts::Ts now = telemetry::ts::Now(table_.clock_);
  base::MutexLock lock(table_.mu_);  // feature table mutex
  if (current_.state != when) return false;
  SetLocked(state, severity, extra, now);
  return true;
}

bool Feature::SetStateIfNot(ServiceState unless, ServiceState state, ServiceStateSeverity severity,
                            std::string_view extra) {
  const telemetry::ts::Ts now = telemetry::ts::Now(table_.clock_);
  base::MutexLock lock(table_.mu_);  // feature table mutex
  if (current_.state == unless) return false;
  SetLocked(state, severity, extra, now);
  return true;
}

api::AgentFeature Feature::Snapshot() {
  base::MutexLock lock(table_.mu_);  // feature table mutex
  return SnapshotLocked();
}

uint32_t Feature::TotalReports() {
  base::MutexLock lock(table_.mu_);  // feature table mutex
  return total_reports_;
}

api::AgentFeature Feature::SnapshotLocked() const {
  api::AgentFeature f;
  f.name = name_;
  f.description = description_;
  f.state = std::string(StateText(current_.state));
  f.severity = std::string(SeverityText(current_.severity));
  f.extra = current_.extra;
  f.attributes = attributes_;
  // The time of the latest report or stored attribute, not the time at which the current state
  // began.
  f.ts = state_last_ts_;
  return f;
}

// Every state report ends here, with the table's mutex held by the caller. The order matters:
// validate first, so that a fault leaves the feature untouched, then replace Ok by the override,
// then resolve the default severity, and only then compare with the current state.
void Feature::SetLocked(ServiceState state, ServiceStateSeverity severity, std::string_view extra,
                        telemetry::ts::Ts now) {
  if (Code(state) < 2 || Code(state) > 9 || Code(severity) > 3) throw base::Fault("invalid state");
  std::string text(extra);
  // The override replaces all three values, so the severity and text reported along with Ok are
  // discarded.
  if (state == ServiceState::kOk && ok_override_.state != ServiceState::kUninitialized) {
    state = ok_override_.state;
    severity = ok_override_.severity;
    text = ok_override_.extra;
  }
  // Done after the override, so an override stored with kDefault gets the severity of its own
  // state: kOk overridden by kInitializing ends up as info.
  if (severity == ServiceStateSeverity::kDefault) severity = DefaultSeverity(state);
  // The text is not compared. If a feature is in kTemporaryFailure with "timeout" and the same
  // state and severity are reported with an empty text, "timeout" stays.
  if (state != current_.state || severity != current_.severity) {
    table_.changed_ = true;
    current_.state = state;
    current_.severity = severity;
    // Ok never carries a text, even if the caller passed one.
    current_.extra = state == ServiceState::kOk ? std::string() : std::move(text);
    state_starting_ts_ = now;
  }
  // Repeated reports also move the timestamp and the count, but without raising the changed flag
  // they cause no publication by themselves.
  state_last_ts_ = now;
  ++total_reports_;
}

Table::Table(base::Clock& clock) : clock_(clock) {}
Table::~Table() = default;

std::shared_ptr<Feature> Table::Register(std::string_view name, std::string_view description) {
  // The constructor is the table's alone, so make_shared cannot reach it.
  std::shared_ptr<Feature> f(
      new Feature(*this, std::string(name), std::string(description), telemetry::ts::Now(clock_)));
  base::MutexLock lock(mu_);  // feature table mutex
  // Holders of a replaced feature can still report on it, and that still raises the changed flag,
  // but the sender's walk no longer sees it.
  features_[std::string(name)] = f;
  changed_ = true;
  return f;
}

bool Table::Changed() {
  base::MutexLock lock(mu_);  // feature table mutex
  return changed_;
}

namespace {

telemetry::ts::Ts TsOf(base::Time t) {
  return static_cast<telemetry::ts::Ts>(
      std::chrono::floor<std::chrono::seconds>(t).time_since_epoch().count());
}

// Leaves out timestamp and description, so a mere repeat of a state does not count as a
// difference. An absent attribute map equals an empty one.
bool Differs(const api::AgentFeature& a, const api::AgentFeature& b) {
  if (a.state != b.state || a.severity != b.severity || a.extra != b.extra) return true;
  const size_t na = a.attributes ? a.attributes->size() : 0;
  const size_t nb = b.attributes ? b.attributes->size() : 0;
  if (na != nb) return true;
  if (na == 0) return false;
  // The sizes are equal and not zero, so both maps exist, and looking up a's keys in b is enough:
  // for {x, y} against {x, z}, the lookup of y fails.
  for (const auto& [k, v] : *a.attributes) {
    auto it = b.attributes->find(k);
    if (it == b.attributes->end() || it->second != v) return true;
  }
  return false;
}

}  // namespace

Table::Sender::Sender(Table& table, std::string agent, uint64_t host,
                      health::FeaturesPublisher* client)
    : table_(table),
      agent_(std::move(agent)),
      host_(host),
      client_(client),
      next_(telemetry::ts::Now(table.clock_) + 15) {}

// Decides on each tick whether to wait, gather or publish. Created at 100 s with a change waiting,
// it publishes at 115 and is next due at 130. If nothing has changed by then, it watches every
// tick; a change first seen at 141 is held until 144, so that changes close together go out in one
// list.
void Table::Sender::OnTick(base::Time tick) {
  const telemetry::ts::Ts t = TsOf(tick);
  if (t < next_) return;
  std::vector<api::AgentFeature> all;
  std::vector<api::AgentFeature> differing;
  {
    base::MutexLock lock(table_.mu_);  // feature table mutex, alone
    if (!table_.changed_) {
      // next_ stays in the past, so the following ticks check the flag again, and the first change
      // seen starts a gathering period.
      gathering_ = true;
      return;
    }
    // Entered only after a quiet tick. If a change is already waiting when next_ comes round, it
    // is published without the extra 3 s.
    if (gathering_) {
      gathering_ = false;
      next_ = t + 3;
      return;
    }
    // Cleared under the same lock as the snapshots, so a change made after them raises the flag
    // again and is not lost.
    table_.changed_ = false;
    for (const auto& [name, feature] : table_.features_) {
      feature->AssertTableHeld();
      api::AgentFeature f = feature->SnapshotLocked();
      f.name = name;
      auto it = last_sent_.find(name);
      if (it == last_sent_.end() || Differs(f, it->second)) differing.push_back(f);
      all.push_back(std::move(f));
    }
  }
  // Changes may cancel out, as when a feature goes from Ok to Failed and back between two
  // publications; then nothing is logged or sent.
  if (differing.empty()) {
    next_ = t + 15;
    return;
  }
  if (differing.size() == all.size()) {
    log::Printf("features.SendLoop: %s", DebugRendering(all));
  } else {
    log::Printf("features.SendLoop changed: %s", DebugRendering(differing));
  }
  if (client_ == nullptr) {
    next_ = t + 15;
    return;
  }
  // Sends the full list, not just the differing features, and without the mutex, so that reports
  // from other threads need not wait for the call.
  if (base::Result<void> r = client_->PublishFeatures(host_, agent_, all); !r) {
    log::Warnln("SendLoop error:", r.error());
    base::MutexLock lock(table_.mu_);  // feature table mutex, alone
    // The flag was cleared before the attempt, so it has to be raised again for a retry.
    // last_sent_ is untouched and gathering_ is false, so the tick at t + 37 compares with the
    // last successful list and goes straight to publishing.
    table_.changed_ = true;
    next_ = t + 37;
  } else {
    next_ = t + 15;
    last_sent_.clear();
    for (auto& f : all) last_sent_[f.name] = std::move(f);
  }
}

void Table::SendLoop(std::string_view agent, uint64_t host, health::FeaturesPublisher* client,
                     base::Chan<base::Time>& ticks) {
  Sender sender(*this, std::string(agent), host, client);
  while (std::optional<base::Time> tick = ticks.Recv()) sender.OnTick(*tick);
}

std::string DebugRendering(const std::vector<api::AgentFeature>& list) {
  std::string out = "[]api.AgentFeature{";
  for (size_t i = 0; i < list.size(); ++i) {
    const auto& f = list[i];
    if (i > 0) out += ", ";
    out += "api.AgentFeature{Name:" + base::Quote(f.name) +
           ", Description:" + base::Quote(f.description) + ", State:" + base::Quote(f.state) +
           ", Severity:" + base::Quote(f.severity) + ", StateExtra:" + base::Quote(f.extra) +
           ", Attributes:";
    // Go prints a nil map differently from an empty one, so the optional's state decides the form.
    if (!f.attributes) {
      out += "map[string]string(nil)";
    } else {
      out += "map[string]string{";
      bool first = true;
      for (const auto& [k, v] : *f.attributes) {  // sorted, as Go prints maps
        if (!first) out += ", ";
        first = false;
        out += base::Quote(k) + ":" + base::Quote(v);
      }
      out += "}";
    }
    // Large enough for any 32-bit value: "0x", eight digits and the terminator take 11 characters.
    char ts[16];
    std::snprintf(ts, sizeof ts, "0x%x", f.ts);
    out += std::string(", Ts:") + ts + "}";
  }
  return out + "}";
}

AgentFeatures RegisterAgentFeatures(Table& table, const AgentOptions& o) {
  using S = ServiceState;
  AgentFeatures r;
  r.db_connection = table.Register("DB Connection", "DB Connection");
  r.db_connection->SetState(S::kInitializing);

  r.query_samples = table.Register("Query Samples", "Query samples");
  // Dynamic sampling can still switch samples on, so with both options set the state is
  // Initializing although the "default" attribute says "disabled".
  r.query_samples->SetState(!o.disable_sampling || o.dyn_sample_text ? S::kInitializing
                                                                     : S::kDisabled);
  std::string mode = "enabled";
  // The first match wins, so a comment pattern has no effect on the mode when sampling or its text
  // is disabled.
  if (o.disable_sampling) {
    mode = "disabled";
  } else if (o.disable_sampling_text) {
    mode = "metadata";
  } else if (!o.query_comment_pattern.empty()) {
    mode = "comments";
  }
  r.query_samples->SetAttribute("default", mode);
  if (o.dyn_sample_text) {
    r.query_samples->SetAttribute("dyn", "allowed");
    // From now on a plain Ok report shows as Initializing, until another OverrideOkState call
    // replaces or removes this override.
    r.query_samples->OverrideOkState(S::kInitializing, ServiceStateSeverity::kDefault, "");
  } else {
    r.query_samples->SetAttribute("dyn", "forbidden");
  }
  r.query_samples->SetAttribute("sdv", o.security_gateway ? "on" : "off");

  r.query_metrics = table.Register("Query Metrics", "Off-host query metrics");
  // Only the exact text "false" disables the feature; any other value, even an empty one, leaves
  // it Initializing.
  r.query_metrics->SetState(o.enable_offhost == "false" ? S::kDisabled : S::kInitializing);
  r.db_processlist = table.Register("DB Processlist", "Processlist");
  r.db_processlist->SetState(o.get_processlist_secs <= 0 ? S::kDisabled : S::kInitializing);
  r.cloudwatch_metrics = table.Register("CloudWatch Metrics", "CloudWatch metrics");
  r.cloudwatch_metrics->SetState(o.enable_cloudwatch == "false" ? S::kDisabled : S::kInitializing);
  r.deadlocks = table.Register("Deadlocks", "Deadlocks");
  r.deadlocks->SetState(o.get_deadlocks_secs <= 0 ? S::kDisabled : S::kInitializing);

  const std::pair<bool, Feature*> tasks[] = {{o.tasks.sample_sender, r.query_samples.get()},
                                             {o.tasks.query_metrics, r.query_metrics.get()},
                                             {o.tasks.processlist, r.db_processlist.get()},
                                             {o.tasks.deadlocks, r.deadlocks.get()}};
  // Runs last so that it wins over the states chosen from the options. The text is kept because
  // each of these features is in Initializing or Disabled, so Unsupported is a real state change.
  for (auto [started, feature] : tasks) {
    if (!started)
      feature->SetStateExtra(S::kUnsupported, ServiceStateSeverity::kDefault, kNotInThisBuild);
  }
  return r;
}

Table& Default() {
  static Table* table =
      new Table(base::Clock::Real());  // never destroyed: tasks use it until _exit
  return *table;
}

std::shared_ptr<Feature> Register(std::string_view name, std::string_view description) {
  return Default().Register(name, description);
}

}  // namespace zi::health::features
