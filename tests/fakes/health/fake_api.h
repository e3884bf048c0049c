// In-process stand-ins for the service API senders the health reporters
// use: they record every call, answer with a scripted error or status, and
// can hang until released (a service that does not answer).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "health/api.h"

namespace zi::fakes {

// Blocks calls while held; Release lets every waiting and later call through.
class Gate {
 public:
  void Hold() {
    std::lock_guard lock(mu_);
    held_ = true;
  }
  void Release() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_all();
  }
  void Pass() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !held_; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

// Counts calls and lets a test wait for the n-th one to have returned.
class CallLog {
 public:
  // Notifies under the lock: a waiter that then destroys this object cannot
  // return before the notification is complete.
  void Note() {
    std::lock_guard lock(mu_);
    ++calls_;
    cv_.notify_all();
  }
  void WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return calls_ >= n; });
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  size_t calls_ = 0;
};

class FakeCheckinSender : public health::CheckinSender {
 public:
  struct Call {
    uint64_t host;
    std::string agent;
    api::AgentStatus status;
  };
  base::Result<api::ApiResponse> CheckIn(uint64_t host, std::string_view agent,
                                         const api::AgentStatus& status) override {
    std::lock_guard lock(mu_);
    calls_.push_back({host, std::string(agent), status});
    if (error_) return std::unexpected(*error_);
    return reply_;
  }
  void FailWith(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }
  void Answer(int code, std::string status) {
    std::lock_guard lock(mu_);
    reply_ = {.status_code = code, .status = std::move(status)};
  }
  std::vector<Call> Calls() {
    std::lock_guard lock(mu_);
    return calls_;
  }

 private:
  std::mutex mu_;
  std::vector<Call> calls_;
  std::optional<base::Error> error_;
  api::ApiResponse reply_{.status_code = 200, .status = "200 OK"};
};

class FakeFeaturesPublisher : public health::FeaturesPublisher {
 public:
  base::Result<void> PublishFeatures(uint64_t, std::string_view,
                                     const std::vector<api::AgentFeature>& list) override {
    std::lock_guard lock(mu_);
    published_.push_back(list);
    if (error_) return std::unexpected(*error_);
    return {};
  }
  void FailWith(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }
  std::vector<std::vector<api::AgentFeature>> Published() {
    std::lock_guard lock(mu_);
    return published_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<api::AgentFeature>> published_;
  std::optional<base::Error> error_;
};

class FakeEventCreator : public health::EventCreator {
 public:
  base::Result<void> Create(api::Event& event) override {
    gate_.Pass();
    {
      std::lock_guard lock(mu_);
      events_.push_back(event);
    }
    base::Result<void> r;
    {
      std::lock_guard lock(mu_);
      if (error_) r = std::unexpected(*error_);
    }
    returned_.Note();
    return r;
  }
  void FailWith(std::optional<base::Error> e) {
    std::lock_guard lock(mu_);
    error_ = std::move(e);
  }
  std::vector<api::Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  Gate& gate() { return gate_; }
  // Waits until n calls have returned.
  void WaitForCalls(size_t n) { returned_.WaitFor(n); }

 private:
  std::mutex mu_;
  std::vector<api::Event> events_;
  std::optional<base::Error> error_;
  Gate gate_;
  CallLog returned_;
};

}  // namespace zi::fakes
