// The task launcher: the one frame every long-running task of the agent runs
// in, so that none of them has to remember the bookkeeping around its work.
//
// A task has a name. Under that name the launcher
//   1. opens the task's check-in state (when a check-in table is given),
//   2. mirrors that state into a feature (when one is given),
//   3. subscribes to the ticker (when one is given; a dry subscription holds
//      the name's place in the ticker without receiving ticks),
//   4. runs the worker on the calling thread with a Context,
// and on every way out of the worker — a return or a fault — unsubscribes,
// exits the check-in state and hands back the exit token (when one is
// given), in that order: a waiter that got the token knows the state has
// recorded the end. Exit records a fault in the state and rethrows it, so a
// fault still travels on to the runner or ends the process.
//
// Nothing here is process-wide: the table, the ticker, the feature and the
// runner's options are values the caller passes in.
//
// Thread-safety: Run works on the calling thread; Go and GoRobust start a
// detached thread of their own. Whatever a Plan points to must outlive the
// task; the table, the ticker, the feature and the token channel are
// thread-safe themselves.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <variant>

#include "base/chan.h"
#include "base/clock.h"
#include "health/checkin.h"
#include "health/features.h"
#include "polytick/polytick.h"
#include "task/robustly.h"

namespace zi::task {

enum class Ticks {
  kNone,       // not paced by the ticker
  kSubscribe,  // a subscription under the task's name
  kDry,        // a dry subscription: holds the name's place, gets no ticks
};

// What the frame sets up around a worker: the task's name and the
// bookkeeping it asks for.
struct Plan {
  // The check-in state's and the subscription's name.
  std::string name;
  // Where the check-in state lives; null: the task keeps no check-in state.
  health::checkin::Table* checkins = nullptr;
  // The state's silence time-out; zero: none.
  base::Duration checkin_timeout{0};
  // A feature that follows the check-in state (needs `checkins`).
  std::shared_ptr<health::features::Feature> mirror;
  // The ticker to subscribe to, and how (kSubscribe when a ticker is given
  // and `ticks` is left at kNone).
  polytick::Ticker* ticker = nullptr;
  Ticks ticks = Ticks::kNone;
  // Receives one value once the worker ended and the state exited, unless
  // one is already waiting there (the end never blocks on it); the entry
  // routine's cleanup waits on such tokens.
  base::Chan<std::monostate>* exit_token = nullptr;
};

// What a running worker may use. Asking for what its Plan did not ask for
// is a base::Fault.
class Context {
 public:
  Context(std::string name, health::checkin::State* state, polytick::Subscriber* subscriber)
      : name_(std::move(name)), state_(state), subscriber_(subscriber) {}

  const std::string& Name() const { return name_; }
  health::checkin::State& State() const;
  polytick::Subscriber& Subscriber() const;
  // The subscription's tick queue; it closes when the ticker stops.
  base::Chan<base::Time>& Ticks() const { return Subscriber().C(); }

 private:
  std::string name_;
  health::checkin::State* state_;
  polytick::Subscriber* subscriber_;
};

using Worker = std::function<void(Context& ctx)>;

// Runs `worker` in the frame described at the top of this file, on the
// calling thread.
void Run(const Plan& plan, const Worker& worker);

// Names the calling thread (cut to the kernel's 15 bytes), so top -H and
// /proc/<pid>/task show which task spends what. Go and GoRobust name their
// threads after the task; only call it on a thread you started, since
// renaming the main thread renames the process.
void NameThisThread(std::string_view name);

// Run on a detached thread of its own, named after the task. A fault leaving the worker ends the
// process (after the state recorded it).
void Go(Plan plan, Worker worker);

// Run on a detached thread under the fault-tolerant runner with `options`:
// after a fault the whole frame runs again (a new check-in state under the
// same name, a new subscription); when the runner gives up, the fault ends
// the process.
void GoRobust(Plan plan, Worker worker, robustly::RunOptions options);

}  // namespace zi::task
