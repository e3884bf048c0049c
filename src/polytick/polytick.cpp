/*
 * Hands the ticks of one base timer to named subscribers, each with a queue that holds a single
 * tick. A timing thread waits on the timer and calls DeliverLocked, which replaces an unread tick
 * with the new one and counts the old one as dropped. The ticker, its subscribers and its threads
 * share one State under one mutex. Stopping fires stop_ch, upon which the timing thread closes the
 * queues; finish_ch fires only once the ticker is stopped and the subscriber map is empty, so
 * subscribers must call Unsubscribe even after their queue was closed.
 */
#include "polytick/polytick.h"

#include <algorithm>
#include <bit>
#include <thread>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"

namespace zi::polytick {
namespace {

struct State;

// One delivery history bit per tick: 1 = delivered into an empty queue,
// 0 = a tick had to be dropped; newest in bit 0.
struct MovingAverage {
  uint32_t val = 0;
  // Counts the bits of val filled so far. At 31 the next bit completes the 32-bit window, and from
  // then on a drop is checked against the limit.
  uint32_t samples = 0;  // saturates at 31
};

// One subscriber's queue and counters. Methods that need the mutex first lock owner_, because mux_
// refers into State and dangles once State is gone. The shared pointer is declared before the
// MutexLock, so the mutex is released before State can be destroyed.
class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::weak_ptr<State> owner, base::Mutex& mux, std::string name, int64_t dropped)
      : owner_(std::move(owner)), mux_(mux), name_(std::move(name)), dropped(dropped) {}

  base::Chan<base::Time>& C() override;
  const std::string& Name() const override { return name_; }
  void Nuke() override;
  void NukeOnDroppedRate(int percent) override;
  bool NukedByDroppedRate() const override;
  void SetPeriod(int64_t period, int64_t offset) override;
  void Unsubscribe() override;

  // Closes the queue if it is open.
  void CloseLocked() ZI_REQUIRES(mux_) {
    // The flag makes a second close a no-op, as when Unsubscribe follows Nuke.
    if (!ch_closed) {
      ch_closed = true;
      ch.Close();
    }
  }

  const std::weak_ptr<State> owner_;
  // The owner's mutex (State::mux), which guards the fields below; taken
  // only while owner_.lock() keeps the owner alive. The owner's code holds
  // it as its own mux, and tells the analysis so with mux_.AssertHeld().
  base::Mutex& mux_;
  const std::string name_;
  // Capacity one: a slow reader finds the newest tick rather than a backlog.
  base::Chan<base::Time> ch{1};

  // Set by the first call to C(). Until then ticks pass the subscriber by and do not count as
  // dropped.
  bool started ZI_GUARDED_BY(mux_) = false;
  bool ch_closed ZI_GUARDED_BY(mux_) = false;
  // Also set when a new subscriber takes over the name, so that a later Unsubscribe leaves the map
  // alone.
  bool unsubscribed ZI_GUARDED_BY(mux_) = false;
  bool nuked_by_lost_ticks ZI_GUARDED_BY(mux_) = false;
  // True during a run of drops, so that only the first drop of the run enters success_pct.
  bool last_tick_lost ZI_GUARDED_BY(mux_) = false;
  int64_t dropped ZI_GUARDED_BY(mux_) = 0;
  int64_t period ZI_GUARDED_BY(mux_) = 1;
  // Ticks to let pass before the next delivery. 0 means deliver now; -1 moves away from 0 and so
  // mutes the subscriber.
  int64_t ticks_to_skip ZI_GUARDED_BY(mux_) = 0;
  int min_success_pct ZI_GUARDED_BY(mux_) = 0;
  MovingAverage success_pct ZI_GUARDED_BY(mux_);
};

// Everything the ticker's operations, its subscribers and its timing task
// share. Subscribers point back here weakly, so no cycle keeps it alive.
struct State {
  base::Mutex mux;  // guards every field below and the guarded fields of every subscriber
  std::unordered_map<std::string, std::shared_ptr<SubscriberImpl>> subscribers ZI_GUARDED_BY(mux);
  std::shared_ptr<base::Ticker> ticker ZI_GUARDED_BY(mux);  // the base timer, while running
  base::Signal stop_ch;
  base::Signal finish_ch;
  bool stop_ch_closed ZI_GUARDED_BY(mux) = false;
  bool finish_ch_closed ZI_GUARDED_BY(mux) = false;
  // Total over all subscribers, kept when one of them leaves the map.
  int64_t dropped ZI_GUARDED_BY(mux) = 0;

  // Must run after each change that can make the condition true: a stop, or the removal of a
  // subscriber.
  void FireFinishIfDoneLocked() ZI_REQUIRES(mux) {
    if (stop_ch_closed && !finish_ch_closed && subscribers.empty()) {
      finish_ch_closed = true;
      finish_ch.Fire();
    }
  }

  void CloseAllLocked() ZI_REQUIRES(mux) {
    for (auto& [name, sub] : subscribers) {
      sub->mux_.AssertHeld();  // mux: every subscriber in the map was made with it
      sub->CloseLocked();
    }
  }

  void DeliverLocked(base::Time t) ZI_REQUIRES(mux) {
    for (auto& [name, s] : subscribers) {
      s->mux_.AssertHeld();  // mux: every subscriber in the map was made with it
      if (!s->started || s->ch_closed) continue;
      if (s->ticks_to_skip != 0) {
        --s->ticks_to_skip;
        continue;
      }
      // With period 3 this is set to 2, so two ticks pass and the third is delivered.
      s->ticks_to_skip = s->period - 1;
      // A tick still in the queue was not read in time. Taking it out both detects the drop and
      // makes room for the TrySend below.
      if (s->ch.TryRecv().has_value()) {
        ++s->dropped;
        ++dropped;
        if (s->min_success_pct > 0 && !s->last_tick_lost) {
          s->last_tick_lost = true;
          // Read before samples is raised, so the check needs 31 earlier entries plus this one,
          // which fills all 32 bits.
          bool full_history = s->success_pct.samples == 31;
          s->success_pct.val <<= 1;
          if (s->success_pct.samples < 31) ++s->success_pct.samples;
          if (full_history) {
            // One drop among 32 entries gives 31 * 100 / 32 = 96. Drops and deliveries in turn
            // give 16 * 100 / 32 = 50, which a limit of 50 tolerates and a limit of 51 does not.
            int pct = std::popcount(s->success_pct.val) * 100 / 32;
            if (s->min_success_pct > pct) {
              s->nuked_by_lost_ticks = true;
              s->CloseLocked();
              // Skips the send, since the queue has just been closed.
              continue;
            }
          }
        }
      } else if (s->min_success_pct > 0) {
        s->last_tick_lost = false;
        s->success_pct.val = (s->success_pct.val << 1) | 1;
        if (s->success_pct.samples < 31) ++s->success_pct.samples;
      }
      s->ch.TrySend(t);
    }
  }
};

// Calling this starts delivery, so a subscriber that has not asked for its queue yet collects no
// drops.
base::Chan<base::Time>& SubscriberImpl::C() {
  if (auto owner = owner_.lock()) {
    base::MutexLock lock(mux_);
    started = true;
  }
  return ch;
}

// Closes the queue but leaves the subscriber in the map: the name stays subscribed, and finish_ch
// keeps waiting for Unsubscribe.
void SubscriberImpl::Nuke() {
  if (auto owner = owner_.lock()) {
    base::MutexLock lock(mux_);
    CloseLocked();
  } else {
    ch.Close();
  }
}

// `percent` is the lowest success rate tolerated, not a drop rate: 90 closes the queue once fewer
// than 90 percent of the recorded entries are deliveries. Zero or less turns the check off. Each
// call starts the history afresh, so 32 new entries are needed before it can act.
void SubscriberImpl::NukeOnDroppedRate(int percent) {
  if (auto owner = owner_.lock()) {
    base::MutexLock lock(mux_);
    min_success_pct = percent;
    success_pct = MovingAverage{};
    last_tick_lost = false;
  }
}

bool SubscriberImpl::NukedByDroppedRate() const {
  if (auto owner = owner_.lock()) {
    base::MutexLock lock(mux_);
    return nuked_by_lost_ticks;
  }
  return false;
}

void SubscriberImpl::SetPeriod(int64_t new_period, int64_t offset) {
  auto owner = owner_.lock();
  if (!owner) return;
  base::MutexLock lock(mux_);
  bool changed;
  if (new_period <= 0) {
    period = 0;
    ticks_to_skip = -1;  // moves away from 0 on every tick, so nothing is delivered
    changed = true;
  } else {
    changed = new_period != period;
    period = new_period;
    // With period 5, offset 0 skips 4 ticks and offset 4 skips none, so a larger offset delivers
    // sooner. An offset outside 0 to period - 1 delivers on the next tick.
    ticks_to_skip = (offset >= 0 && offset < new_period) ? new_period - offset - 1 : 0;
  }
  // A tick queued under the old period is withdrawn without counting as dropped, and one tick less
  // is skipped in its place. The order of the tests matters: the queue is emptied even when
  // ticks_to_skip is 0 or -1.
  if (changed && started && !ch_closed && ch.TryRecv().has_value() && ticks_to_skip > 0) {
    --ticks_to_skip;
  }
}

void SubscriberImpl::Unsubscribe() {
  auto owner = owner_.lock();
  if (!owner) {
    ch.Close();
    return;
  }
  base::MutexLock lock(mux_);
  owner->mux.AssertHeld();  // mux_ is the owner's mux
  if (!unsubscribed) {
    unsubscribed = true;
    auto it = owner->subscribers.find(name_);
    // The pointer comparison protects a newer subscriber that has taken over the name: a late call
    // on the old one must not remove it.
    if (it != owner->subscribers.end() && it->second.get() == this) owner->subscribers.erase(it);
  }
  CloseLocked();
  owner->FireFinishIfDoneLocked();
}

class TickerImpl final : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  // The thread keeps a pointer to `clock`, so the clock must outlive the ticker. It shares State
  // but not the ticker itself, and therefore does not keep the ticker alive.
  TickerImpl(base::Clock& clock, base::Duration interval, base::Duration offset)
      : state_(std::make_shared<State>()) {
    timing_ = std::thread([clock = &clock, state = state_, interval, offset] {
      RunTiming(*clock, state, interval, offset);
    });
  }

  // Stop has to come first: it fires stop_ch, which wakes the timing thread and the watchers so
  // that the joins can return.
  ~TickerImpl() override {
    Stop();
    timing_.join();
    for (auto& w : watchers_) w.join();
  }

  int64_t Dropped() override {
    base::MutexLock lock(state_->mux);
    return state_->dropped;
  }

  std::unordered_map<std::string, int64_t> DroppedDetails() override {
    base::MutexLock lock(state_->mux);
    std::unordered_map<std::string, int64_t> out;
    for (auto& [name, sub] : state_->subscribers) {
      sub->mux_.AssertHeld();  // state_->mux: every subscriber in the map was made with it
      out[name] = sub->dropped;
    }
    // Written last, so the total wins over a subscriber named "ticker". It can exceed the sum of
    // the other entries, because it includes drops of subscribers that have left.
    out["ticker"] = state_->dropped;
    return out;
  }

  std::shared_ptr<Subscriber> Subscribe(const std::string& name) override {
    return DoSubscribe(name, false);
  }
  std::shared_ptr<Subscriber> DrySubscribe(const std::string& name) override {
    return DoSubscribe(name, true);
  }

  bool IsSubscribed(const std::string& name) override {
    base::MutexLock lock(state_->mux);
    return state_->subscribers.count(name) > 0;
  }

  void Stop() override { StopState(*state_); }

  bool Stopped() override {
    base::MutexLock lock(state_->mux);
    return state_->stop_ch_closed;
  }

  base::Signal& StopCh() override { return state_->stop_ch; }
  base::Signal& FinishCh() override { return state_->finish_ch; }

  // Adds a thread that waits for the stop or for `cancel`, whichever comes first; index 1 is
  // `cancel`. It holds State only, so the destructor that joins it does not run on it.
  // shared_from_this needs the ticker to be owned by a shared pointer, as New arranges.
  std::shared_ptr<Ticker> WithContext(std::shared_ptr<base::Signal> cancel) override {
    base::MutexLock lock(watchers_mu_);
    watchers_.emplace_back([state = state_, cancel] {
      if (base::Select({state->stop_ch.Case(), cancel->Case()}) == 1) StopState(*state);
    });
    return shared_from_this();
  }

  std::string String() override {
    base::MutexLock lock(state_->mux);
    std::vector<std::string> entries;
    for (auto& [name, sub] : state_->subscribers) {
      sub->mux_.AssertHeld();  // state_->mux: every subscriber in the map was made with it
      entries.push_back(name + "(chClosed:" + (sub->ch_closed ? "true" : "false") + ")");
    }
    // The map has no fixed order; sorting makes the text repeatable.
    std::sort(entries.begin(), entries.end());
    std::string list;
    for (size_t i = 0; i < entries.size(); ++i) {
      if (i > 0) list += ",";
      list += entries[i];
    }
    return "polytick.ticker{subscribers:{" + list +
           "}, stopChClosed:" + (state_->stop_ch_closed ? "true" : "false") +
           ", finishChClosed:" + (state_->finish_ch_closed ? "true" : "false") +
           ", dropped:" + std::to_string(state_->dropped) + "}";
  }

 private:
  // Replaces a subscriber of the same name, closing its queue and carrying its drop count over.
  // The count carries only while the old one is in the map; after Unsubscribe the name starts at 0
  // again.
  std::shared_ptr<Subscriber> DoSubscribe(const std::string& name, bool dry) {
    base::MutexLock lock(state_->mux);
    int64_t carried = 0;
    auto it = state_->subscribers.find(name);
    if (it != state_->subscribers.end()) {
      it->second->mux_.AssertHeld();  // state_->mux: every subscriber in the map was made with it
      carried = it->second->dropped;
      if (!it->second->ch_closed) {
        it->second->CloseLocked();
        it->second->unsubscribed = true;
      }
    }
    auto sub = std::make_shared<SubscriberImpl>(state_, state_->mux, name, carried);
    sub->mux_.AssertHeld();  // state_->mux, given to it just now
    // A dry subscriber, or one made after the stop, begins closed but still takes its place in the
    // map.
    if (state_->stop_ch_closed || dry) sub->CloseLocked();
    state_->subscribers.insert_or_assign(name, sub);
    return sub;
  }

  // Does its work once; later calls return early. It leaves the queues open for the timing thread
  // to close, and fires finish_ch itself when there are no subscribers.
  static void StopState(State& s) {
    base::MutexLock lock(s.mux);
    if (s.stop_ch_closed) return;
    s.stop_ch_closed = true;
    s.stop_ch.Fire();
    if (s.ticker) {
      s.ticker->Stop();
      s.ticker.reset();
    }
    s.FireFinishIfDoneLocked();
  }

  static void RunTiming(base::Clock& clock, const std::shared_ptr<State>& state,
                        base::Duration interval, base::Duration offset) {
    if (offset >= base::Duration::zero()) {
      // Align the first tick: wait until the time modulo interval is offset.
      int64_t now = clock.Now().time_since_epoch().count();
      // With interval 10 and offset 3, a remainder of 1 waits 2, a remainder of 7 waits 10 + 3 - 7
      // = 6, and a remainder of 3 does not wait.
      int64_t r = now % interval.count();
      base::Duration wait(0);
      if (r < offset.count()) {
        wait = base::Duration(offset.count() - r);
      } else if (r > offset.count()) {
        wait = base::Duration(interval.count() + offset.count() - r);
      }
      if (wait > base::Duration::zero()) {
        // A Stop during the wait ends it early; step 3 below then cleans up.
        auto timer = clock.NewTimer(wait);
        base::Select({state->stop_ch.Case(), base::OnReady(timer->C())});
      }
    }
    std::shared_ptr<base::Ticker> base_ticker = clock.NewTicker(interval);
    {
      base::MutexLock lock(state->mux);
      // Checked under the same mutex that StopState holds. Either the stop came first and the
      // timer is stopped here, or the timer is published below and StopState finds it.
      if (state->stop_ch_closed) {
        base_ticker->Stop();
        state->CloseAllLocked();
        return;
      }
      state->ticker = base_ticker;
    }
    // An aligned start delivers at once, at the moment just waited for. A negative offset skips
    // both the alignment and this extra tick.
    bool immediate = offset >= base::Duration::zero();
    for (;;) {
      std::optional<base::Time> tick;
      if (immediate) {
        immediate = false;
        if (base::TrySelect({state->stop_ch.Case()}) == 0) break;
        base::MutexLock lock(state->mux);
        state->DeliverLocked(clock.Now());
        continue;
      }
      // An empty `tick` after this wait also ends the loop, so the queues are closed below in that
      // case too.
      if (base::Select({state->stop_ch.Case(), base::OnRecv(base_ticker->C(), tick)}) == 0) break;
      if (!tick) break;
      base::MutexLock lock(state->mux);
      state->DeliverLocked(*tick);
    }
    base::MutexLock lock(state->mux);
    state->CloseAllLocked();
  }

  std::shared_ptr<State> state_;
  std::thread timing_;
  base::Mutex watchers_mu_;  // guards watchers_; taken alone
  std::vector<std::thread> watchers_ ZI_GUARDED_BY(watchers_mu_);
};

}  // namespace

// RunTiming divides by the interval to align the first tick, so zero must be refused before the
// thread starts.
std::shared_ptr<Ticker> New(base::Clock& clock, base::Duration interval, base::Duration offset) {
  if (interval <= base::Duration::zero())
    throw base::Fault("polytick.New: interval must be positive");
  return std::make_shared<TickerImpl>(clock, interval, offset);
}

}  // namespace zi::polytick
