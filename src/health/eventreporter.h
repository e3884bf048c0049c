// The event reporter: drains the agent's event queue into the service API.
// Events of registered noisy ("coalesced") types are held back: only the
// latest of each type is kept and it is sent at most once per resend period,
// at the next tick.
//
// Thread-safety: the coalesced types are registered before the reporter
// starts (guarded by a mutex, a leaf); the reporter's own entries are
// private to its task.
#pragma once

#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "health/api.h"

namespace zi::health::eventreporter {

class Reporter {
 public:
  void AddCoalescedType(std::string_view type);
  bool IsCoalesced(const std::string& type);

  // One run of ReportEvents, a step at a time.
  class Loop {
   public:
    Loop(Reporter& reporter, health::EventCreator* client, base::Duration resend);
    void OnEvent(api::Event event);
    void OnTick(base::Time t);
    // Sends every pending event regardless of the period.
    void Flush();

   private:
    struct Entry {
      std::optional<api::Event> pending;
      std::optional<base::Time> last_sent;
    };
    Reporter& reporter_;
    health::EventCreator* const client_;
    const base::Duration resend_;
    std::map<std::string, Entry> entries_;
  };

  // Until `ticks` closes: sends each event from `events` at once, or for a
  // coalesced type keeps it as that type's pending event; on every tick at
  // time t sends each pending event whose type was never sent or last sent
  // more than `resend` before t, and drops the rest. A closed `events` is
  // no longer read. When `ticks` closes, sends every pending event
  // regardless of the period, fires `finished` (if given) and returns.
  // `client` may be null (events are dropped).
  void ReportEvents(health::EventCreator* client, base::Chan<api::Event>& events,
                    base::Chan<base::Time>& ticks, base::Duration resend, base::Signal* finished);

 private:
  base::Mutex mu_;  // guards coalesced_; a leaf
  std::set<std::string> coalesced_ ZI_GUARDED_BY(mu_);
};

// The process-wide reporter.
Reporter& Default();
void AddCoalescedType(std::string_view type);
void ReportEvents(health::EventCreator* client, base::Chan<api::Event>& events,
                  base::Chan<base::Time>& ticks, base::Duration resend, base::Signal* finished);

}  // namespace zi::health::eventreporter
