// What the health reporters need from the service API: three small sender
// interfaces over the client's own records (api/records.h). The client's
// endpoints implement them through ApiClientSenders (health/api_adapters.h);
// tests implement them with fakes.
//
// Thread-safety: implementations must allow concurrent calls from several
// tasks (the check-in loop, the feature sender, the event reporter, action
// timers and the shutdown sequence all send independently).
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/error.h"

namespace zi::health {

// POST /hosts/H/agents/A/checkin. An error for every failed call, including
// a status the client treats as failure; otherwise the answer, whose
// status_code is 0 when the transport produced no response at all.
class CheckinSender {
 public:
  virtual ~CheckinSender() = default;
  virtual base::Result<api::ApiResponse> CheckIn(uint64_t host, std::string_view agent,
                                                 const api::AgentStatus& status) = 0;
};

// POST /hosts/H/agents/A/features with the full list.
class FeaturesPublisher {
 public:
  virtual ~FeaturesPublisher() = default;
  virtual base::Result<void> PublishFeatures(uint64_t host, std::string_view agent,
                                             const std::vector<api::AgentFeature>& features) = 0;
};

// POST /events. May fill in defaults on the caller's record (the group).
class EventCreator {
 public:
  virtual ~EventCreator() = default;
  virtual base::Result<void> Create(api::Event& event) = 0;
};

}  // namespace zi::health
