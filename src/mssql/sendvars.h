// The variables sender ("SendVarsToAPI"): stores the server variables that
// getVars publishes in the service API, debouncing bursts.
//
// A published map does not go out at once: every map that adds something
// (re)arms the sender's subscription so that the send comes 5 seconds after
// the latest map, and then repeats every 300 to 899 seconds (a random
// spread, so agents do not all retry together) until a send succeeds. After
// 10 postponements without a send the send is no longer postponed, and the
// burst is logged once ("hammered"). While nothing is pending the
// subscription is paused.
//
// Thread-safety: a VarsSender belongs to the task that runs it. The
// last-queued map is shared by every sender of the process and guarded by
// its own mutex.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "api/client.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "health/checkin.h"
#include "mssql/showall.h"
#include "polytick/polytick.h"

namespace zi::mssql {

inline constexpr std::string_view kSendVarsName = "SendVarsToAPI";

// Everything ever queued for the service API, name -> value.
class LastQueued {
 public:
  // Records `vars` and returns the entries to send: all of them, or with
  // `only_changed` those whose value differs from the one last recorded.
  showall::Vars Record(const showall::Vars& vars, bool only_changed);
  showall::Vars Snapshot() const;

 private:
  mutable base::Mutex mu_;  // guards vars_; a leaf
  showall::Vars vars_ ZI_GUARDED_BY(mu_);
};

// The process's last-queued map.
LastQueued& DefaultLastQueued();

// Go's %v of a map of texts: "map[k1:v1 k2:v2]", keys in order.
std::string GoMapText(const showall::Vars& vars);

struct SendVarsOptions {
  // The process's DefaultLastQueued() when null.
  LastQueued* last_queued = nullptr;
  // Draws the period's spread r, 0 to 599 (the process random source when
  // empty).
  std::function<int64_t()> draw;
  // Where the sender's check-in state lives (the process table when null).
  health::checkin::Table* checkins = nullptr;
};

// One event at a time of the sender.
class VarsSender {
 public:
  static constexpr int kMaxRearms = 10;

  VarsSender(api::Client& client, uint64_t host, polytick::Subscriber& subscriber,
             health::checkin::State& state, bool only_changed, LastQueued& last_queued,
             std::function<int64_t()> draw);

  // A map from vars_queue.
  void OnVars(const showall::Vars& vars);
  // A tick: sends what is pending; after a successful send, or with nothing
  // pending, pauses the subscription.
  void OnTick();

  const showall::Vars& Pending() const { return pending_; }
  int Rearms() const { return rearms_; }

 private:
  api::Client& client_;
  const uint64_t host_;
  polytick::Subscriber& subscriber_;
  health::checkin::State& state_;
  const bool only_changed_;
  LastQueued& last_queued_;
  std::function<int64_t()> draw_;
  showall::Vars pending_;
  int rearms_ = 0;
  bool hammered_ = false;
};

// The sender task: a check-in state and a subscription of its own, both
// named "SendVarsToAPI". Returns when the tick queue closes, or, once
// vars_queue is closed, as soon as nothing is pending.
void SendVarsToAPI(base::Chan<showall::Vars>& vars_queue, api::Client& client, uint64_t host,
                   polytick::Ticker& ticker, bool only_changed,
                   const SendVarsOptions& options = {});

// The loop of SendVarsToAPI on a given subscription and state.
void RunVarsSender(base::Chan<showall::Vars>& vars_queue, base::Chan<base::Time>& ticks,
                   VarsSender& sender);

}  // namespace zi::mssql
