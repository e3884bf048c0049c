// The shutdown sequence run on the first SIGHUP, SIGINT, SIGTERM or
// self-interrupt: within a fixed budget (5.5 s) it sends the shutdown event
// and runs the cleanup routine at the same time, then logs one exit line
// saying how far both got and ends the process with exit code 0.
//
//   zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:sent] [extra:clean]
//
// Event mark: [event:sent] once the event task finished (even when sending
// failed), [event:timeout] otherwise. Extra mark: [extra:clean] /
// [extra:dirty] by the cleanup's result, [extra:panic] after a fault in it,
// [extra:timeout:<stage>] when it was still running at the end of the
// budget (<stage> the progress value's text, "panic" if producing that text
// faults), empty without a cleanup routine.
//
// Thread-safety: the event and cleanup tasks run on threads of their own and
// share only the signals, flags and progress value below (each guarded).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "base/clock.h"
#include "base/mutex.h"
#include "health/api.h"

namespace zi::agent {

inline constexpr base::Duration kShutdownBudget = std::chrono::milliseconds(5500);

// The cleanup routine's progress: the stage it is waiting for.
class CleanupState {
 public:
  void Set(std::string stage);
  // A stage whose text is produced on demand (the ticker's text form).
  void Set(std::function<std::string()> stage);
  // The text of the stage last set; may throw when the stage's text does.
  std::string String() const;

 private:
  mutable base::Mutex mu_;  // guards the fields below; a leaf (the text function runs outside it)
  std::string text_ ZI_GUARDED_BY(mu_);
  std::function<std::string()> stringer_ ZI_GUARDED_BY(mu_);
};

// The cleanup routine: returns true when every step completed.
using ExtraHandler = std::function<bool(int signal, CleanupState& state)>;

struct ShutdownOptions {
  base::Clock* clock = nullptr;  // null: the real clock
  base::Duration budget = kShutdownBudget;
};

struct ShutdownMarks {
  std::string event;  // "[event:sent]" or "[event:timeout]"
  std::string extra;
};

// Runs the sequence for `signal` and returns the marks; does not exit. The
// event and cleanup tasks are left running when the budget ends first.
ShutdownMarks RunShutdown(int signal, health::EventCreator* client, uint64_t host,
                          const std::string& program, const std::string& version,
                          ExtraHandler extra, const ShutdownOptions& options = {});

// The exit line's text (the values separated by spaces).
std::string ExitLine(const std::string& program, const std::string& version, int signal,
                     const ShutdownMarks& marks);

// Handles signals for ever (signals::HandleStandardSignals) with the
// shutdown sequence: the first signal runs it, logs the exit line at info
// level and exits with kExitOk through the logger; later signals change
// nothing. `client` and `extra` must stay valid for the life of the process.
[[noreturn]] void HandleStandardSignals(health::EventCreator* client, uint64_t host,
                                        std::string program, std::string version,
                                        ExtraHandler extra, ShutdownOptions options = {});

// What the shutdown sequence works with, given as start-up brings it up.
struct ShutdownTargets {
  std::shared_ptr<health::EventCreator> client;  // sends the shutdown event
  uint64_t host = 0;
  ExtraHandler extra;  // the cleanup routine
};

// The agent's signal handling: HandleStandardSignals started at once on a
// thread of its own, so that a signal arriving while start-up still runs
// (options from the parameter store, the configuration fetch, logging
// set-up, the lock, which can each take long) ends the process promptly
// instead of waiting until start-up is done. With targets set
// (SetShutdownTargets) a signal runs the whole sequence as above; before
// that there is no client to tell and nothing to clean up, so the exit line
// carries no marks ("<program> version <version> exiting on terminated").
// Either way the exit code is kExitOk. Call once, early in main.
void StartStandardSignalHandler(std::string program, std::string version,
                                ShutdownOptions options = {});
// Thread-safe; a signal already being handled keeps what it started with.
void SetShutdownTargets(ShutdownTargets targets);

}  // namespace zi::agent
