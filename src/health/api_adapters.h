// The health reporters' senders over the real service API client: check-ins,
// feature publication and events go through api_client::Client endpoints.
//
// Kept apart from the rest of the health library so that health itself does
// not depend on the API client; only the code that wires the agent together
// (and tests against the test service API) links this.
//
// Thread-safety: as the client's endpoints, which run concurrently; the
// adapter keeps no state of its own beyond the client pointer.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "health/api.h"

namespace zi::health {

// Field-for-field copies between the health records and the client's.
api_client::AgentStatus ToApi(const AgentStatus& status);
api_client::AgentFeature ToApi(const AgentFeature& feature);
api_client::Event ToApi(const Event& event);

class ApiClientSenders final : public CheckinSender, public FeaturesPublisher, public EventCreator {
 public:
  // `client` must outlive the adapter.
  explicit ApiClientSenders(api_client::Client& client) : client_(client) {}

  // The client's error for a failed call (a status above 299 included);
  // otherwise the status line of the answer.
  base::Result<HttpReply> CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) override;
  base::Result<void> PublishFeatures(uint64_t host, std::string_view agent,
                                     const std::vector<AgentFeature>& features) override;
  // The group the client fills in ("system" when empty) is copied back to
  // `event`, as a direct call of the client would leave it.
  base::Result<void> Create(Event& event) override;

 private:
  api_client::Client& client_;
};

}  // namespace zi::health
