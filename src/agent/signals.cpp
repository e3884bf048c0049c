#include "agent/signals.h"

#include <pthread.h>
#include <signal.h>

#include <string>
#include <thread>

#include "base/chan.h"
#include "base/error.h"
#include "base/mutex.h"
#include "log/log.h"

namespace zi::agent::signals {
namespace {

struct Module {
  base::Mutex mu;  // guards queue's creation and every self-interrupt; a leaf
  base::Chan<int>* queue ZI_GUARDED_BY(mu) = nullptr;  // never destroyed once created
};
Module& M() {
  static Module* m = new Module();  // never destroyed: the signal thread runs until _exit
  return *m;
}

sigset_t StandardSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

}  // namespace

void BlockStandardSignals() {
  sigset_t set = StandardSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

void HandleStandardSignals(const std::function<void(int)>& handler) {
  base::Chan<int>* queue;
  {
    base::MutexLock lock(M().mu);  // module mutex, alone
    if (M().queue != nullptr) throw base::Fault("HandleStandardSignals called twice");
    M().queue = new base::Chan<int>(1);
    queue = M().queue;
  }
  // sigwait needs the signals blocked in the waiting thread, which inherits
  // this thread's mask.
  BlockStandardSignals();
  std::thread([queue] {
    sigset_t set = StandardSet();
    for (;;) {
      int sig = 0;
      if (sigwait(&set, &sig) != 0) continue;
      queue->TrySend(sig);
    }
  }).detach();
  for (;;) {
    std::optional<int> sig = queue->Recv();
    if (sig) handler(*sig);
  }
}

bool SelfInterrupt() {
  base::MutexLock lock(M().mu);  // module mutex, alone
  if (M().queue == nullptr) return false;
  return M().queue->TrySend(SIGINT);
}

const char* SignalName(int signal) {
  switch (signal) {
    case SIGHUP:
      return "hangup";
    case SIGINT:
      return "interrupt";
    case SIGTERM:
      return "terminated";
  }
  static thread_local std::string other;
  other = "signal " + std::to_string(signal);
  return other.c_str();
}

}  // namespace zi::agent::signals
