// A small program with the agent's signal handling and shutdown sequence,
// for the end-to-end shutdown tests. It prints "ready" on standard output
// once SIGHUP, SIGINT and SIGTERM are routed to the signal task, then waits
// for a signal; the log (with the exit line) goes to standard error.
//
//   shutdown_probe [--event=ok|fail|hang] [--cleanup=clean|dirty|slow|hang]
//                  [--stage=NAME] [--budget-ms=N]
//
// --event     how the service API answers the shutdown event
// --cleanup   clean/dirty return at once; slow takes 500 ms; hang never ends
// --stage     the progress text the cleanup sets before its work
// --budget-ms the shutdown budget (default 5500)
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "agent/shutdown.h"
#include "agent/signals.h"
#include "base/signal.h"

namespace {

class ProbeEvents : public zi::health::EventCreator {
 public:
  explicit ProbeEvents(std::string mode) : mode_(std::move(mode)) {}
  zi::base::Result<void> Create(zi::api::Event&) override {
    if (mode_ == "hang") {
      zi::base::Signal never;
      never.Wait();
    }
    if (mode_ == "fail") return zi::base::Fail("connection refused");
    return {};
  }

 private:
  std::string mode_;
};

std::string Arg(int argc, char** argv, std::string_view name, std::string fallback) {
  const std::string prefix = "--" + std::string(name) + "=";
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a.starts_with(prefix)) return std::string(a.substr(prefix.size()));
  }
  return fallback;
}

}  // namespace

int main(int argc, char** argv) {
  // Before any other thread exists, so that every thread inherits the mask.
  zi::agent::signals::BlockStandardSignals();

  static ProbeEvents events(Arg(argc, argv, "event", "ok"));
  const std::string cleanup = Arg(argc, argv, "cleanup", "clean");
  const std::string stage = Arg(argc, argv, "stage", "ticker");
  zi::agent::ShutdownOptions options;
  options.budget = std::chrono::milliseconds(std::stoll(Arg(argc, argv, "budget-ms", "5500")));

  zi::agent::ExtraHandler extra = [cleanup, stage](int, zi::agent::CleanupState& state) {
    state.Set(stage);
    if (cleanup == "slow") std::this_thread::sleep_for(std::chrono::milliseconds(500));
    if (cleanup == "hang") {
      zi::base::Signal never;
      never.Wait();
    }
    return cleanup != "dirty";
  };

  std::printf("ready\n");
  std::fflush(stdout);
  zi::agent::HandleStandardSignals(&events, 1, "zi-zadez-ovurevo", "1.9.124", extra, options);
}
