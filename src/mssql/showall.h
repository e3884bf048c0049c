// The process-wide store of what the agent knows about the monitored server:
// its static properties (edition, version, whether it runs on Amazon RDS)
// and its server variables. The variables task publishes it; the privilege
// check, the wait-exclusion fetcher and the deadlock capture read it.
//
// The store starts empty and unpublished. The first SetVars with a
// non-empty map publishes it and releases every waiting reader; from then on
// entries are only added or overwritten, never removed. Readers get private
// copies, so none ever sees a map that is being written.
//
// Thread-safety: every member may be called from any thread; the store's
// mutex is a leaf, held only while copying.
#pragma once

#include <array>
#include <map>
#include <optional>
#include <string>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"

namespace zi::mssql::showall {

// Property or variable name -> value, as the server returns it.
using Vars = std::map<std::string, std::string>;

class Store {
 public:
  // Merges a non-empty `vars` into the store (an empty map does nothing);
  // the first such call publishes the store.
  void SetVars(const Vars& vars);
  // Waits until the store has been published; returns a copy.
  Vars GetVars();
  // Waits until the store has been published or `ticks` closes; ticks that
  // arrive meanwhile are consumed. Nothing when `ticks` closed first: a
  // periodic task that waits for the server's properties still ends when
  // the ticker stops.
  std::optional<Vars> GetVarsUnlessClosed(base::Chan<base::Time>& ticks);
  // A copy without waiting; nothing while unpublished.
  std::optional<Vars> TryGetVars();
  bool Published() const { return ready_.Fired(); }
  // Fires at the first publication.
  base::Signal& Ready() { return ready_; }

 private:
  base::Mutex mu_;  // guards vars_; a leaf
  Vars vars_ ZI_GUARDED_BY(mu_);
  base::Signal ready_;
};

// The one store of the process.
Store& CurVars();

// The value of `name`, empty when absent.
std::string Get(const Vars& vars, const std::string& name);

// ProductVersion split at "." into major, minor, build and revision; the
// error "invalid ProductVersion" unless there are exactly four parts.
base::Result<std::array<std::string, 4>> ProductVersion(const Vars& vars);

// True when ServerName, upper-cased, begins with "EC2AMAZ-" and
// HasRdsadminDatabase is exactly "1".
bool IsAmazonRDS(const Vars& vars);

}  // namespace zi::mssql::showall
