/*
 * Gathers published server variables into one pending map and sends it to the service API once a
 * burst has settled. RunVarsSender passes one event at a time to a VarsSender: OnVars merges a map
 * and re-arms the subscription, and OnTick sends the result. A good send empties the map and
 * pauses the subscription; a failed one leaves both alone, so the next periodic tick tries again.
 * Values are recorded in LastQueued when queued, not when delivered, so the pending map alone
 * knows what still has to go out.
 */
#include "mssql/sendvars.h"

#include <algorithm>
#include <optional>
#include <utility>

#include "base/random.h"
#include "log/log.h"
#include "task/launcher.h"

namespace zi::mssql {

namespace {

// The spread of the retry period: 300 + r seconds, r drawn from [0, 600).
constexpr int64_t kSpread = 600;
constexpr int64_t kBasePeriod = 300;
// The first tick of a new period comes this many base ticks after the
// change: the burst's settling time.
constexpr int64_t kSettleTicks = 5;
// A burst of fewer variables than this is logged with the variables
// themselves.
constexpr size_t kHammeredListMax = 50;

}  // namespace

// Comparing and storing happen under one lock, so two senders with `only_changed` set cannot both
// take the same new value. A name not seen before counts as changed. Names absent from `vars` keep
// their old entry, so a variable that disappears is not reported.
showall::Vars LastQueued::Record(const showall::Vars& vars, bool only_changed) {
  showall::Vars added;
  base::MutexLock lock(mu_);
  for (const auto& [name, value] : vars) {
    if (only_changed) {
      auto it = vars_.find(name);
      if (it != vars_.end() && it->second == value) continue;
    }
    vars_[name] = value;
    added[name] = value;
  }
  return added;
}

showall::Vars LastQueued::Snapshot() const {
  base::MutexLock lock(mu_);
  return vars_;
}

LastQueued& DefaultLastQueued() {
  // Never destroyed: the sender may run until the process exits.
  static auto* last = new LastQueued;
  return *last;
}

std::string GoMapText(const showall::Vars& vars) {
  std::string out = "map[";
  bool first = true;
  for (const auto& [name, value] : vars) {
    if (!first) out += ' ';
    first = false;
    out += name;
    out += ':';
    out += value;
  }
  out += ']';
  return out;
}

VarsSender::VarsSender(api::Client& client, uint64_t host, polytick::Subscriber& subscriber,
                       health::checkin::State& state, bool only_changed, LastQueued& last_queued,
                       std::function<int64_t()> draw)
    : client_(client),
      host_(host),
      subscriber_(subscriber),
      state_(state),
      only_changed_(only_changed),
      last_queued_(last_queued),
      draw_(std::move(draw)) {
  // Calling an empty std::function throws, so OnVars relies on this default.
  if (!draw_) draw_ = [] { return base::RandomIntn(kSpread); };
  // Idle until a map arrives.
  subscriber_.SetPeriod(0, 0);
}

void VarsSender::OnVars(const showall::Vars& vars) {
  showall::Vars added = last_queued_.Record(vars, only_changed_);
  // A map that brings nothing new must not re-arm, or repeated identical maps would keep
  // postponing the send.
  if (added.empty()) return;
  // A newer value replaces one still waiting under the same name, so only the latest is sent.
  for (auto& [name, value] : added) pending_[name] = std::move(value);
  // At the limit the new values are already merged above and go out with the send that is
  // scheduled; only the postponement is refused.
  if (rearms_ >= kMaxRearms) return;
  // True on the tenth re-arm, when nine have been counted. hammered_ is not reset, so this is
  // logged once in the sender's lifetime.
  if (rearms_ == kMaxRearms - 1 && !hammered_) {
    hammered_ = true;
    if (pending_.size() < kHammeredListMax) {
      log::Printf("SendVarsToAPI hammered by %v", GoMapText(pending_));
    } else {
      log::Printf("SendVarsToAPI hammered by %d vars", pending_.size());
    }
  }
  // The clamp holds an injected draw to 0 to 599 too, which keeps the period between 300 and 899.
  const int64_t r = std::clamp<int64_t>(draw_(), 0, kSpread - 1);
  // With r = 120 this is SetPeriod(420, 415): the first tick comes after 420 - 415 = 5 base ticks,
  // later ones every 420.
  subscriber_.SetPeriod(r + kBasePeriod, r + kBasePeriod - kSettleTicks);
  ++rearms_;
}

void VarsSender::OnTick() {
  if (!pending_.empty()) {
    log::Printf("sending %d variables to API", pending_.size());
    api::Outcome out = client_.Hosts().ReportVariables(host_, pending_);
    if (out.error) {
      state_.Error(out.error->message());
      log::Warnln("error sending variables:", *out.error);
      // The subscription stays armed for the retry, and a fresh count lets new maps postpone the
      // send again.
      rearms_ = 0;
      return;
    }
    if (out.response && out.response->status_code != 200) {
      const std::string status = out.response->status.empty()
                                     ? std::to_string(out.response->status_code)
                                     : out.response->status;
      state_.Error(status);
      log::Warnln("error sending variables:", status);
      rearms_ = 0;
      return;
    }
  }
  // Reached after a good send and also on a tick that found nothing pending.
  subscriber_.SetPeriod(0, 0);
  state_.Ok();
  pending_.clear();
  rearms_ = 0;
}

void RunVarsSender(base::Chan<showall::Vars>& vars_queue, base::Chan<base::Time>& ticks,
                   VarsSender& sender) {
  bool reading = true;
  for (;;) {
    std::optional<showall::Vars> vars;
    std::optional<base::Time> tick;
    // Index 0 is the map queue and 1 the ticks. Once the map queue has closed it is left out,
    // since it has nothing more to deliver, and the loop waits on the ticks alone.
    const int chosen =
        reading ? base::Select({base::OnRecv(vars_queue, vars), base::OnRecv(ticks, tick)}) : 1;
    if (chosen == 0) {
      if (vars) {
        sender.OnVars(*vars);
        continue;
      }
      // No more maps: what is pending still goes out at the next good send.
      reading = false;
      if (sender.Pending().empty()) return;
      continue;
    }
    if (!reading) tick = ticks.Recv();
    // An empty tick means that the tick queue has closed. What is still pending is given up, with
    // a warning that gives the number.
    if (!tick) {
      if (!sender.Pending().empty())
        log::Warnln("exiting SendVarsToAPI with", sender.Pending().size(), "unsent variables");
      return;
    }
    sender.OnTick();
    // After the last map the loop lives on only for retries, and a good send ends it by emptying
    // the map.
    if (!reading && sender.Pending().empty()) return;
  }
}

void SendVarsToAPI(base::Chan<showall::Vars>& vars_queue, api::Client& client, uint64_t host,
                   polytick::Ticker& ticker, bool only_changed, const SendVarsOptions& options) {
  task::Plan plan{.name = std::string(kSendVarsName),
                  .checkins = options.checkins ? options.checkins : &health::checkin::Default(),
                  .ticker = &ticker};
  task::Run(plan, [&](task::Context& ctx) {
    // Built inside the task, because the subscription and the check-in state it refers to come
    // from the task's context.
    VarsSender sender(client, host, ctx.Subscriber(), ctx.State(), only_changed,
                      options.last_queued ? *options.last_queued : DefaultLastQueued(),
                      options.draw);
    RunVarsSender(vars_queue, ctx.Ticks(), sender);
  });
}

}  // namespace zi::mssql
