// polytick: the multi-rate ticker that paces every periodic task.
//
// One ticker produces a base tick per interval (one second in the agent,
// aligned to whole seconds) and hands it to named subscribers. A subscriber
// may take only every n-th tick (its period) at a phase of its choosing.
// Delivery never blocks: each subscriber's tick queue holds one tick, and a
// tick that finds the previous one unread replaces it and counts as dropped.
//
// Stopping the ticker closes every tick queue, which is how periodic tasks
// learn of shutdown; FinishCh() fires once the ticker is stopped and every
// subscriber has unsubscribed, which is how shutdown knows they all ended.
//
// Thread-safety: every operation of Ticker and Subscriber may be called from
// any thread. One mutex per ticker guards the ticker and all its
// subscribers; delivery runs under it using only non-blocking queue
// operations, so no subscriber can stall the ticker or another subscriber.
// The tick queues themselves are read without that mutex.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <unordered_map>

#include "base/chan.h"
#include "base/clock.h"
#include "base/signal.h"

namespace zi::polytick {

class Subscriber {
 public:
  virtual ~Subscriber() = default;

  // Marks the subscriber started and returns its tick queue (capacity 1).
  // Ticks are delivered only after the first call. The queue closes when the
  // ticker stops, on Unsubscribe or Nuke, when the name is subscribed again,
  // or when the drop-rate guard trips.
  virtual base::Chan<base::Time>& C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the tick queue; the subscriber stays subscribed.
  virtual void Nuke() = 0;
  // Arms the drop-rate guard: once 31 deliveries are on record, the queue is
  // closed when fewer than `percent` of the last 32 found it empty. A run of
  // consecutive drops counts once. 0 disarms it.
  virtual void NukeOnDroppedRate(int percent) = 0;
  virtual bool NukedByDroppedRate() const = 0;
  // One tick every `period` base ticks; the first comes after
  // period - offset - 1 skipped ticks when 0 <= offset < period, else on the
  // next base tick. period <= 0 pauses deliveries until a positive period is
  // set. A tick pending when the period changes is discarded and counts as
  // one of the skipped ticks.
  virtual void SetPeriod(int64_t period, int64_t offset) = 0;
  // Leaves the ticker and closes the queue. Idempotent.
  virtual void Unsubscribe() = 0;
};

class Ticker {
 public:
  virtual ~Ticker() = default;

  // Ticks dropped over all subscribers.
  virtual int64_t Dropped() = 0;
  // Each current subscriber's dropped count, and "ticker" with the total.
  virtual std::unordered_map<std::string, int64_t> DroppedDetails() = 0;
  // A new subscription under `name`, replacing (and closing) any previous
  // one of that name but keeping its dropped count. Never fails; after Stop
  // the queue is closed at once.
  virtual std::shared_ptr<Subscriber> Subscribe(const std::string& name) = 0;
  // Like Subscribe, but the queue is closed at once: the name holds a place
  // (it delays FinishCh and is listed in DroppedDetails) and gets no ticks.
  virtual std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the ticker; the timing task closes every queue. Idempotent.
  virtual void Stop() = 0;
  virtual bool Stopped() = 0;
  virtual base::Signal& StopCh() = 0;
  // Fires once Stop has run and no subscriber remains.
  virtual base::Signal& FinishCh() = 0;
  // Stops this ticker when `cancel` fires; returns this ticker.
  virtual std::shared_ptr<Ticker> WithContext(std::shared_ptr<base::Signal> cancel) = 0;
  // "polytick.ticker{subscribers:{a(ch_closed:false),b(ch_closed:true)},
  //  stop_ch_closed:false, finish_ch_closed:false, dropped:3}"
  virtual std::string String() = 0;
};

// Creates a ticker with base period `interval` and starts its timing task.
// With offset >= 0 the first tick is delivered when the wall clock's
// remainder modulo `interval` equals `offset` (New(1s, 1s): the next whole
// second), then one tick per interval; with offset < 0 the first tick comes
// one interval from now. `clock` must outlive the ticker. Destroying the
// last handle stops the ticker and joins its timing task.
// Requires interval > 0 (a Fault otherwise).
std::shared_ptr<Ticker> New(base::Clock& clock, base::Duration interval, base::Duration offset);

}  // namespace zi::polytick
