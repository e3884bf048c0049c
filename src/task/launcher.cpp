#include "task/launcher.h"

#include <pthread.h>

#include <string>
#include <thread>
#include <utility>

#include "base/error.h"

namespace zi::task {

health::checkin::State& Context::State() const {
  if (state_ == nullptr) throw base::Fault("task " + name_ + " keeps no check-in state");
  return *state_;
}

polytick::Subscriber& Context::Subscriber() const {
  if (subscriber_ == nullptr) throw base::Fault("task " + name_ + " has no ticker subscription");
  return *subscriber_;
}

namespace {

// Undoes what the frame set up, innermost first, however the worker left.
class Frame {
 public:
  explicit Frame(const Plan& plan) : plan_(plan) {
    if (plan.mirror && plan.checkins == nullptr) {
      throw base::Fault("task " + plan.name + ": a feature mirror needs a check-in table");
    }
    if (plan.checkins != nullptr) {
      state_ = plan.checkins->StartWithTimeout(plan.name, plan.checkin_timeout);
      if (plan.mirror) plan.mirror->MirrorCheckin(*state_);
    }
    Ticks ticks = plan.ticks;
    if (plan.ticker != nullptr && ticks == Ticks::kNone) ticks = Ticks::kSubscribe;
    if (ticks != Ticks::kNone && plan.ticker == nullptr) {
      throw base::Fault("task " + plan.name + ": a subscription needs a ticker");
    }
    if (ticks == Ticks::kSubscribe) subscriber_ = plan.ticker->Subscribe(plan.name);
    if (ticks == Ticks::kDry) subscriber_ = plan.ticker->DrySubscribe(plan.name);
  }

  Context MakeContext() const { return Context(plan_.name, state_.get(), subscriber_.get()); }

  // The way out. Inside a catch block Exit rethrows the fault it records;
  // the token still goes out, last, so that whoever waits for it knows the
  // state has recorded the end.
  void Leave() {
    if (subscriber_) subscriber_->Unsubscribe();
    try {
      if (state_) state_->Exit();
    } catch (...) {
      HandBackToken();
      throw;
    }
    HandBackToken();
  }

  // Never waits: a token already waiting says the same, and a task whose
  // frame runs again under the runner must not block at its end on a token
  // nobody has taken yet.
  void HandBackToken() {
    if (plan_.exit_token != nullptr) (void)plan_.exit_token->TrySend(std::monostate{});
  }

 private:
  const Plan& plan_;
  std::shared_ptr<health::checkin::State> state_;
  std::shared_ptr<polytick::Subscriber> subscriber_;
};

}  // namespace

void NameThisThread(std::string_view name) {
  (void)pthread_setname_np(pthread_self(), std::string(name.substr(0, 15)).c_str());
}

void Run(const Plan& plan, const Worker& worker) {
  Frame frame(plan);
  Context ctx = frame.MakeContext();
  try {
    worker(ctx);
  } catch (...) {
    frame.Leave();  // rethrows through the state's Exit when there is one
    throw;
  }
  frame.Leave();
}

void Go(Plan plan, Worker worker) {
  std::thread([plan = std::move(plan), worker = std::move(worker)] {
    NameThisThread(plan.name);
    Run(plan, worker);
  }).detach();
}

void GoRobust(Plan plan, Worker worker, robustly::RunOptions options) {
  robustly::GoRobust(
      [plan = std::move(plan), worker = std::move(worker)] {
        NameThisThread(plan.name);
        Run(plan, worker);
      },
      std::move(options));
}

}  // namespace zi::task
