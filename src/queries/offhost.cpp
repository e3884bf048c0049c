/*
 * Runs the query metrics poller on a database handle of its own, from opening the handle to
 * closing it. Startup failures and unexpected returns end in a warning and a self-interrupt, while
 * an exception leaves through the check-in state.
 */
#include "queries/offhost.h"

#include "log/log.h"
#include "mssql/driver.h"

namespace zi::queries {

void RunOffHostQueryTask(std::shared_ptr<health::checkin::State> state, OffHostTaskDeps deps) {
  auto warn = [&](std::string_view line) {
    if (deps.log_warn) {
      deps.log_warn(line);
    } else {
      log::Warnln(line);
    }
  };
  auto interrupt = [&] {
    if (deps.self_interrupt) deps.self_interrupt();
  };
  auto db = deps.open_db ? deps.open_db() : base::Fail("no dedicated handle opener");
  if (!db || !*db) {
    warn(kNoDedicatedConnection);
    state->Error("");
    state->Exit();
    interrupt();
    return;
  }
  std::shared_ptr<tds::DB> handle = *db;
  handle->SetMaxOpenConns(mssql::kQueryStatsMaxOpenConns);
  handle->SetMaxIdleConns(mssql::kQueryStatsMaxIdleConns);

  auto sub = deps.ticker->Subscribe(state->Name());
  try {
    GetQueryMetrics(*deps.samples, deps.digests, sub->C(), *handle, *state, deps.env);
  } catch (...) {
    // Unsubscribing and closing come before Exit here, because Exit rethrows and nothing after it
    // would run.
    sub->Unsubscribe();
    handle->Close();
    state->Exit();  // records the fault and rethrows it
  }
  sub->Unsubscribe();
  state->Exit();
  if (!deps.ticker->Stopped()) {
    warn(kExitedUnexpectedly);
    interrupt();
  }
  handle->Close();
}

}  // namespace zi::queries
