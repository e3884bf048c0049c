// A ticker subscription whose ticks the test delivers by hand (through C()),
// for tasks that take a polytick::Subscriber. It records the period and
// offset the task asks for and whether it unsubscribed; unsubscribing or nuking closes the
// tick queue, as the real ticker does.
#pragma once

#include <atomic>
#include <cstdint>
#include <string>
#include <utility>

#include "base/chan.h"
#include "polytick/polytick.h"

namespace zi::testing {

class FakeSubscriber : public polytick::Subscriber {
 public:
  explicit FakeSubscriber(std::string name = "FakeSubscriber") : name_(std::move(name)) {}

  base::Chan<base::Time>& C() override { return ch_; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ch_.Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() const override { return false; }
  void SetPeriod(int64_t period, int64_t offset) override {
    period_ = period;
    offset_ = offset;
  }
  void Unsubscribe() override {
    unsubscribed_ = true;
    ch_.Close();
  }

  int64_t period_ = 1;
  int64_t offset_ = 0;
  std::atomic<bool> unsubscribed_{false};

 private:
  std::string name_;
  base::Chan<base::Time> ch_{1};
};

}  // namespace zi::testing
