// The off-host query task "GetQueryMetrics": the plan-cache poller on a
// read-only handle of its own, so that its once-a-second statistics query
// and its text fetches never wait behind the collectors on the main handle.
//
// The task's check-in state is opened by the entry routine well before the
// task starts (it mirrors the "Query Metrics" feature from then on); the
// task takes it over. The task's own end is fatal to the agent unless the
// agent is shutting down anyway: without it the agent would quietly stop
// producing its per-query metrics.
//
// Thread-safety: RunOffHostQueryTask runs on the task's own thread; what
// its deps point to is thread-safe and must outlive it.
#pragma once

#include <functional>
#include <memory>
#include <string_view>

#include "base/chan.h"
#include "base/error.h"
#include "health/checkin.h"
#include "polytick/polytick.h"
#include "queries/query_metrics.h"
#include "tds/db.h"
#include "telemetry/telemetry.h"

namespace zi::queries {

inline constexpr std::string_view kNoDedicatedConnection =
    "unable to create dedicated connection for GetQueryMetrics(); quitting";
inline constexpr std::string_view kExitedUnexpectedly =
    "GetQueryMetrics() exited unexpectedly; quitting";

struct OffHostTaskDeps {
  // Opens the dedicated handle (mssql::OpenQueryStatsDB over the final
  // credentials in the agent).
  std::function<base::Result<std::shared_ptr<tds::DB>>()> open_db;
  polytick::Ticker* ticker = nullptr;
  base::Chan<telemetry::Sample>* samples = nullptr;
  DigestQueue* digests = nullptr;  // may be null: no digest is announced
  QueryMetricsEnv env;
  // Asks the agent to shut down (signals::SelfInterrupt in the agent).
  std::function<void()> self_interrupt;
  // The warning logger (the process logger when empty).
  std::function<void(std::string_view)> log_warn;
};

// Runs the task to its end: opens the handle (on failure: the warning
// kNoDedicatedConnection, the state Error with an empty text and exited,
// and a self-interrupt), limits it to 2 open and 2 idle connections,
// subscribes to the ticker under the state's name and runs GetQueryMetrics.
// When that returns: unsubscribes, exits the state, and unless the ticker
// was stopped logs kExitedUnexpectedly and interrupts the agent; the handle
// is closed last. A fault is recorded by the state and travels on.
void RunOffHostQueryTask(std::shared_ptr<health::checkin::State> state, OffHostTaskDeps deps);

}  // namespace zi::queries
