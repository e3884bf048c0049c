/*
 * Turns a stop signal into a shutdown of bounded length. RunShutdown starts the event and the
 * cleanup on detached threads, waits for both or for the timer, and returns marks that the signal
 * handlers put into the exit line before ending the process. HandleStandardSignals is given its
 * client and cleanup up front; StartStandardSignalHandler starts without them and reads, when a
 * signal comes, what SetShutdownTargets last published.
 */
#include "agent/shutdown.h"

#include <atomic>
#include <memory>
#include <optional>
#include <thread>

#include "agent/signals.h"
#include "base/exit_codes.h"
#include "base/format.h"
#include "base/signal.h"
#include "health/checkin.h"
#include "log/log.h"
#include "task/fault_stack.h"

namespace zi::agent {

// The two Set forms clear each other's field. String prefers the function whenever there is one,
// so a function left over from an earlier stage would hide the new text.
void CleanupState::Set(std::string stage) {
  base::MutexLock lock(mu_);  // progress value, alone
  text_ = std::move(stage);
  stringer_ = nullptr;
}

void CleanupState::Set(std::function<std::string()> stage) {
  base::MutexLock lock(mu_);  // progress value, alone
  text_.clear();
  stringer_ = std::move(stage);
}

// The function is copied under the lock and called after it is released, so it may take locks of
// its own, or even call Set, without deadlocking on mu_.
std::string CleanupState::String() const {
  std::function<std::string()> stringer;
  {
    base::MutexLock lock(mu_);  // progress value, alone
    if (!stringer_) return text_;
    stringer = stringer_;
  }
  return stringer();
}

namespace {

// What the sequence shares with its two tasks; kept alive by whichever of
// them ends last, since a task may outlive the budget.
struct Shared {
  base::Signal event_sent;
  base::Signal cleanup_exited;
  std::atomic<bool> panicked{false};
  std::atomic<bool> clean{false};
  CleanupState progress;
};

}  // namespace

ShutdownMarks RunShutdown(int signal, health::EventCreator* client, uint64_t host,
                          const std::string& program, const std::string& version,
                          ExtraHandler extra, const ShutdownOptions& options) {
  base::Clock& clock = options.clock != nullptr ? *options.clock : base::Clock::Real();
  // Started before either thread, so the time it takes to launch them counts against the budget.
  std::unique_ptr<base::Timer> timer = clock.NewTimer(options.budget);
  auto shared = std::make_shared<Shared>();

  const std::string message = base::Sprintf("%s %s stopped: signal received (%s)", program, version,
                                            signals::SignalName(signal));
  // The message is built beforehand and copied in, since this thread may outlive the call and the
  // strings behind program and version. The client and the clock are not owned here and must
  // outlast the thread.
  std::thread([shared, client, host, message, &clock] {
    health::checkin::SendShutdownEvent(client, host, message, clock);
    shared->event_sent.Fire();
  }).detach();

  bool cleanup_outstanding = false;
  if (extra) {
    cleanup_outstanding = true;
    std::thread([shared, signal, extra = std::move(extra)] {
      // An exception leaving a thread's function would end the whole process through
      // std::terminate, before the exit line is logged.
      try {
        shared->clean = extra(signal, shared->progress);
      } catch (...) {
        shared->panicked = true;
        const std::exception_ptr fault = std::current_exception();
        const std::string stack = task::FaultStack(fault);
        log::Warnf("EXIT CLEANUP PANIC: %v\n%s", base::FaultText(fault), stack);
      }
      // Fired last, after a normal return and after a caught exception alike, so both flags are
      // final once the loop below sees it.
      shared->cleanup_exited.Fire();
    }).detach();
  }

  // The event mark starts as a timeout and is replaced only if the event task is seen to finish in
  // time.
  ShutdownMarks marks{"[event:timeout]", ""};
  bool event_outstanding = true;
  while (event_outstanding || cleanup_outstanding) {
    std::optional<base::Time> fired;
    // Has one meaning in all three branches: 0 is the event, 1 the cleanup, 2 the timer. Waits on
    // two cases are renumbered to fit; with only the cleanup left, Select's 0 becomes 1 and its 1
    // becomes 2.
    int which;
    // Finished tasks take priority over the timer when both are ready.
    if (event_outstanding && cleanup_outstanding) {
      which = base::Select({shared->event_sent.Case(), shared->cleanup_exited.Case(),
                            base::OnRecv(timer->C(), fired)});
    } else if (event_outstanding) {
      which = base::Select({shared->event_sent.Case(), base::OnRecv(timer->C(), fired)});
      if (which == 1) which = 2;
    } else {
      which = base::Select({shared->cleanup_exited.Case(), base::OnRecv(timer->C(), fired)});
      which = which == 0 ? 1 : 2;
    }
    if (which == 0) {
      event_outstanding = false;
      marks.event = "[event:sent]";
    } else if (which == 1) {
      cleanup_outstanding = false;
      // The fault flag is tested first, because a cleanup that threw never wrote its result and
      // would otherwise read as dirty.
      marks.extra = shared->panicked ? "[extra:panic]"
                    : shared->clean  ? "[extra:clean]"
                                     : "[extra:dirty]";
    } else {
      // A cleanup that finished earlier keeps its mark. One still running in stage "flush" gives
      // "[extra:timeout:flush]".
      if (cleanup_outstanding) {
        std::string stage;
        try {
          stage = shared->progress.String();
        } catch (...) {
          stage = "panic";
        }
        marks.extra = "[extra:timeout:" + stage + "]";
      }
      break;
    }
  }
  return marks;
}

std::string ExitLine(const std::string& program, const std::string& version, int signal,
                     const ShutdownMarks& marks) {
  std::string line = base::Sprintln({program, "version", version, "exiting on",
                                     signals::SignalName(signal), marks.event, marks.extra});
  line.pop_back();  // the line end
  return line;
}

void HandleStandardSignals(health::EventCreator* client, uint64_t host, std::string program,
                           std::string version, ExtraHandler extra, ShutdownOptions options) {
  signals::HandleStandardSignals([&](int signal) {
    // Never returns: later signals wait in the queue unread.
    const ShutdownMarks marks = RunShutdown(signal, client, host, program, version, extra, options);
    log::Println(program, "version", version, "exiting on", signals::SignalName(signal),
                 marks.event, marks.extra);
    log::Exit(base::kExitOk);
  });
}

namespace {

base::Mutex g_targets_mu;  // guards g_targets; a leaf
ShutdownTargets* g_targets ZI_GUARDED_BY(g_targets_mu) = nullptr;

}  // namespace

void SetShutdownTargets(ShutdownTargets targets) {
  auto* fresh = new ShutdownTargets(std::move(targets));  // never freed: the handler may hold it
  base::MutexLock lock(g_targets_mu);
  g_targets = fresh;
}

void StartStandardSignalHandler(std::string program, std::string version, ShutdownOptions options) {
  std::thread([program = std::move(program), version = std::move(version), options] {
    signals::HandleStandardSignals([&](int signal) {
      const ShutdownTargets* targets;
      {
        // The lock covers only the copying of the pointer. Published targets are replaced, not
        // changed, so the sequence can use them unlocked.
        base::MutexLock lock(g_targets_mu);
        targets = g_targets;
      }
      if (targets == nullptr) {
        log::Println(program, "version", version, "exiting on", signals::SignalName(signal));
        log::Exit(base::kExitOk);
      }
      // Never returns: later signals wait in the queue unread.
      const ShutdownMarks marks = RunShutdown(signal, targets->client.get(), targets->host, program,
                                              version, targets->extra, options);
      log::Println(program, "version", version, "exiting on", signals::SignalName(signal),
                   marks.event, marks.extra);
      log::Exit(base::kExitOk);
    });
  }).detach();
}

}  // namespace zi::agent
