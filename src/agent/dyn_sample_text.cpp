/*
 * Turns two real-time signals into run-time switches of the sample-text flag and of the feature
 * state shown beside it. One detached thread collects blocked signals and queues their numbers,
 * and a second passes each to Handle, so locking and logging happen in ordinary thread context,
 * not in a signal handler.
 */
#include "agent/dyn_sample_text.h"

#include <signal.h>

#include <thread>

#include "base/chan.h"
#include "log/log.h"
#include "sampling/delivery_settings.h"

namespace zi::agent {
namespace {

sigset_t DynSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, kSignalResetDynSampleText);
  sigaddset(&set, kSignalEnableDynSampleText);
  return set;
}

}  // namespace

void DynSampleTextListener::SetFeature(std::shared_ptr<health::features::Feature> feature) {
  base::MutexLock lock(mu_);
  feature_ = std::move(feature);
}

void DynSampleTextListener::Handle(int signal) {
  if (!enabled_) return;
  std::shared_ptr<health::features::Feature> feature;
  {
    // Copying the pointer keeps the feature alive if SetFeature replaces it meanwhile, and lets
    // the calls below run without holding mu_.
    base::MutexLock lock(mu_);
    feature = feature_;
  }
  using health::features::ServiceState;
  using health::features::ServiceStateSeverity;
  if (signal == kSignalResetDynSampleText) {
    log::Println("Resetting dyn sample text");
    sampling::SetDynSampleText(false);
    if (feature) {
      feature->OverrideOkState(ServiceState::kInitializing, ServiceStateSeverity::kDefault, "");
      feature->SetState(ServiceState::kInitializing);
      feature->SetAttribute("dyn", "allowed");
    }
  } else if (signal == kSignalEnableDynSampleText) {
    log::Println("Enabling dyn sample text");
    if (feature) {
      feature->OverrideOkState(ServiceState::kUninitialized, ServiceStateSeverity::kDefault, "");
      feature->SetState(ServiceState::kInitializing);
      feature->SetAttribute("dyn", "enabled");
    }
    sampling::SetDynSampleText(true);
  }
}

void BlockDynSampleTextSignals() {
  sigset_t set = DynSet();
  // sigwait needs these signals blocked in every thread; an unblocked one would take the default
  // action and end the process.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void StartDynSampleTextListener(DynSampleTextListener& listener) {
  // Lives for the process: both threads are detached and never end.
  static base::Chan<int> queue(1);
  std::thread([] {
    sigset_t set = DynSet();
    for (;;) {
      int sig = 0;
      // A signal that finds the single slot taken is dropped: with 50 still queued, a following 51
      // is lost.
      if (sigwait(&set, &sig) == 0) (void)queue.TrySend(sig);
    }
  }).detach();
  std::thread([&listener] {
    while (auto sig = queue.Recv()) listener.Handle(*sig);
  }).detach();
}

}  // namespace zi::agent
