#include "task/launcher.h"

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
  explicit Frame(const Spec& spec) : spec_(spec) {
    if (spec.mirror && spec.checkins == nullptr) {
      throw base::Fault("task " + spec.name + ": a feature mirror needs a check-in table");
    }
    if (spec.checkins != nullptr) {
      state_ = spec.checkins->StartWithTimeout(spec.name, spec.checkin_timeout);
      if (spec.mirror) spec.mirror->MirrorCheckin(*state_);
    }
    Ticks ticks = spec.ticks;
    if (spec.ticker != nullptr && ticks == Ticks::kNone) ticks = Ticks::kSubscribe;
    if (ticks != Ticks::kNone && spec.ticker == nullptr) {
      throw base::Fault("task " + spec.name + ": a subscription needs a ticker");
    }
    if (ticks == Ticks::kSubscribe) subscriber_ = spec.ticker->Subscribe(spec.name);
    if (ticks == Ticks::kDry) subscriber_ = spec.ticker->DrySubscribe(spec.name);
  }

  Context MakeContext() const { return Context(spec_.name, state_.get(), subscriber_.get()); }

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

  void HandBackToken() {
    if (spec_.exit_token != nullptr) (void)spec_.exit_token->Send(std::monostate{});
  }

 private:
  const Spec& spec_;
  std::shared_ptr<health::checkin::State> state_;
  std::shared_ptr<polytick::Subscriber> subscriber_;
};

}  // namespace

void Run(const Spec& spec, const Worker& worker) {
  Frame frame(spec);
  Context ctx = frame.MakeContext();
  try {
    worker(ctx);
  } catch (...) {
    frame.Leave();  // rethrows through the state's Exit when there is one
    throw;
  }
  frame.Leave();
}

void Go(Spec spec, Worker worker) {
  std::thread([spec = std::move(spec), worker = std::move(worker)] { Run(spec, worker); }).detach();
}

void GoRobust(Spec spec, Worker worker, robustly::RunOptions options) {
  robustly::GoRobust([spec = std::move(spec), worker = std::move(worker)] { Run(spec, worker); },
                     std::move(options));
}

}  // namespace zi::task
