// The dynamic sample-text listener: the real-time signals 50 and 51 switch
// sample text off and on at run time when dyn-sample-text allows it.
//
//   50  "Resetting dyn sample text": flag off; "Query Samples" shows
//       Initializing instead of Ok, state Initializing, attribute dyn=allowed
//   51  "Enabling dyn sample text": Ok override removed, state Initializing,
//       attribute dyn=enabled, then flag on
//
// Signals are taken by a dedicated thread (sigwait) and handed to the
// listener task through a queue of capacity 1, so a burst collapses into
// one pending signal. BlockDynSampleTextSignals must run in main before any
// other thread exists.
//
// Thread-safety: the feature slot is guarded by a mutex (a leaf); the flag
// is the atomic of sampling/delivery_settings.h.
#pragma once

#include <memory>

#include "base/mutex.h"
#include "health/features.h"

namespace zi::agent {

inline constexpr int kSignalResetDynSampleText = 50;
inline constexpr int kSignalEnableDynSampleText = 51;

class DynSampleTextListener {
 public:
  explicit DynSampleTextListener(bool enabled) : enabled_(enabled) {}

  // The "Query Samples" feature, once it is registered (before that the
  // signals change only the flag).
  void SetFeature(std::shared_ptr<health::features::Feature> feature);
  // Handles one signal; ignores every signal when dyn-sample-text is off,
  // and numbers other than 50 and 51.
  void Handle(int signal);

 private:
  const bool enabled_;
  base::Mutex mu_;  // guards feature_; a leaf
  std::shared_ptr<health::features::Feature> feature_ ZI_GUARDED_BY(mu_);
};

// Blocks signals 50 and 51 in the calling thread and the threads it creates.
void BlockDynSampleTextSignals();

// Starts the signal thread and the listener task for the life of the
// process. `listener` must live as long.
void StartDynSampleTextListener(DynSampleTextListener& listener);

}  // namespace zi::agent
