/*
 * Takes events off a channel and passes them to an API client, holding back those whose type is
 * registered as coalesced. ReportEvents keeps one Loop for its whole run: OnEvent sends or parks
 * an event, OnTick settles the parked ones, and Flush sends what is left at the end. The set of
 * coalesced types belongs to the Reporter, and its mutex is released before anything is sent.
 */
#include "health/eventreporter.h"

#include <optional>
#include <unordered_map>

#include "log/log.h"

namespace zi::health::eventreporter {
namespace {

void SendOne(health::EventCreator* client, api::Event& e) {
  if (client == nullptr) return;
  if (base::Result<void> r = client->Create(e); !r) {
    log::Warnln("error sending event to API:", r.error());
  } else {
    log::Printf("created event %s/%d (%s)", e.uuid, e.start, e.type);
  }
}

}  // namespace

void Reporter::AddCoalescedType(std::string_view type) {
  base::MutexLock lock(mu_);  // coalesced types, alone
  coalesced_.insert(std::string(type));
}

bool Reporter::IsCoalesced(const std::string& type) {
  base::MutexLock lock(mu_);  // coalesced types, alone
  return coalesced_.count(type) != 0;
}

Reporter::Loop::Loop(Reporter& reporter, health::EventCreator* client, base::Duration resend)
    : reporter_(reporter), client_(client), resend_(resend) {}

void Reporter::Loop::OnEvent(api::Event event) {
  if (reporter_.IsCoalesced(event.type)) {
    // The type is still readable as the map key, because std::move is only a cast until the
    // assignment takes the event over.
    entries_[event.type].pending = std::move(event);
  } else {
    SendOne(client_, event);
  }
}

void Reporter::Loop::OnTick(base::Time t) {
  for (auto& [_, entry] : entries_) {
    if (!entry.pending) continue;
    // The comparison is strict: with a resend of 60 s and a send at 100 s, an event pending at 160
    // s is dropped and one pending at 161 s is sent.
    if (!entry.last_sent || t - *entry.last_sent > resend_) {
      SendOne(client_, *entry.pending);
      // Recorded whatever the outcome in SendOne, so a failed send starts a new period too.
      entry.last_sent = t;
    }
    entry.pending.reset();
  }
}

void Reporter::Loop::Flush() {
  for (auto& [_, entry] : entries_) {
    if (entry.pending) SendOne(client_, *entry.pending);
    entry.pending.reset();
  }
}

void Reporter::ReportEvents(health::EventCreator* client, base::Chan<api::Event>& events,
                            base::Chan<base::Time>& ticks, base::Duration resend,
                            base::Signal* finished) {
  Loop loop(*this, client, resend);
  bool events_open = true;
  for (;;) {
    std::optional<api::Event> event;
    std::optional<base::Time> tick;
    int which = 1;
    if (events_open) {
      // Events first, so that what was queued before a tick is seen by it.
      which = base::Select({base::OnRecv(events, event), base::OnRecv(ticks, tick)});
    } else {
      tick = ticks.Recv();
    }
    if (which == 0) {
      if (event) {
        loop.OnEvent(std::move(*event));
      } else {
        events_open = false;  // closed: serve ticks only
      }
      continue;
    }
    if (!tick) break;
    loop.OnTick(*tick);
  }
  loop.Flush();
  // Comes after Flush, so whoever waits on the signal knows the last sends have been attempted.
  if (finished != nullptr) finished->Fire();
}

Reporter& Default() {
  static Reporter* r = new Reporter();  // never destroyed
  return *r;
}
void AddCoalescedType(std::string_view type) { Default().AddCoalescedType(type); }
void ReportEvents(health::EventCreator* client, base::Chan<api::Event>& events,
                  base::Chan<base::Time>& ticks, base::Duration resend, base::Signal* finished) {
  Default().ReportEvents(client, events, ticks, resend, finished);
}

}  // namespace zi::health::eventreporter
