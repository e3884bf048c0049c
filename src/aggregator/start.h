// Starting the aggregator sender: choose the first usable aggregator address
// of the configured list, then run the plain or binary sender on it until
// sample_queue closes, under the fault-tolerant runner and with its own
// check-in state "aggregator.SendToAggregator".
//
// Thread-safety: ChooseAddress and SendToAggregator run on the calling task;
// Start runs SendToAggregator on a task of its own.
#pragma once

#include <functional>
#include <string>
#include <variant>
#include <vector>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "health/checkin.h"
#include "task/robustly.h"
#include "telemetry/telemetry.h"

namespace zi::aggregator {

inline constexpr std::string_view kCheckinName = "aggregator.SendToAggregator";

// How long unusable addresses are retried, counted once from the start of
// the choice (not per address), and the pause between two tries.
inline constexpr base::Duration kChooseBudget{3'999'999'999};
inline constexpr base::Duration kChooseRetry = std::chrono::milliseconds(300);

struct StartOptions {
  base::Clock* clock = &base::Clock::Real();
  std::string agent_name;
  std::vector<std::string> uris;                     // the aggr-uri list, {RUNDIR} already replaced
  bool binary = true;                                // aggr-bin-proto
  base::Chan<telemetry::Sample>* samples = nullptr;  // required
  base::Chan<std::monostate>* exited = nullptr;      // optional
  health::checkin::Table* checkins = nullptr;        // required: where the check-in state lives
  // The sender's report lines; unset: the logger's INFO lines.
  std::function<void(const std::string&)> report;
};

// The first address that can be opened and written to (an empty datagram,
// or a connect for a Unix socket), logging "Using aggregator URI <addr>".
// An unusable address is tried again every 300 ms until more than 4 s have
// passed since the call began, then skipped with "Ignoring aggregator URI
// <addr>: <error>"; so once the budget is spent, every later unusable
// address is tried once. The error "No valid aggregator URIs" when none was
// usable.
base::Result<std::string> ChooseAddress(base::Clock& clock, const std::vector<std::string>& uris);

// The start operation, in the task launcher's frame: registers the check-in
// state, chooses the address and runs the sender (which makes its own
// client) until `samples` closes; the state is exited on every way out. The
// sender itself puts the exit token after its last write. No usable address
// is fatal: the FATAL line "No valid aggregator URIs" and exit code 1.
void SendToAggregator(const StartOptions& options);

// SendToAggregator on its own task under the fault-tolerant runner with
// `runner`. The channels and the table must outlive the task.
void Start(StartOptions options, task::robustly::RunOptions runner);

}  // namespace zi::aggregator
