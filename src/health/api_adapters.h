// The health reporters' senders over the real service API client: check-ins,
// feature publication and events go straight to api::Client
// endpoints, records and all.
//
// Thread-safety: as the client's endpoints, which run concurrently; the
// adapter keeps no state of its own beyond the client reference.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "health/api.h"

namespace zi::health {

class ApiClientSenders final : public CheckinSender, public FeaturesPublisher, public EventCreator {
 public:
  // `client` must outlive the adapter.
  explicit ApiClientSenders(api::Client& client) : client_(client) {}

  // The client's error for a failed call (a status above 299 included);
  // otherwise the answer (an empty one when the transport produced none).
  base::Result<api::ApiResponse> CheckIn(uint64_t host, std::string_view agent,
                                         const api::AgentStatus& status) override;
  base::Result<void> PublishFeatures(uint64_t host, std::string_view agent,
                                     const std::vector<api::AgentFeature>& features) override;
  // The client fills in the group ("system" when empty) on `event`.
  base::Result<void> Create(api::Event& event) override;

 private:
  api::Client& client_;
};

}  // namespace zi::health
