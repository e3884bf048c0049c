#include "health/api_adapters.h"

#include <utility>

namespace zi::health {

base::Result<api::ApiResponse> ApiClientSenders::CheckIn(uint64_t host, std::string_view agent,
                                                         const api::AgentStatus& status) {
  api::Outcome outcome = client_.Agents().CheckIn(host, agent, status);
  if (outcome.error) return std::unexpected(*outcome.error);
  return std::move(outcome.response).value_or(api::ApiResponse{});
}

base::Result<void> ApiClientSenders::PublishFeatures(
    uint64_t host, std::string_view agent, const std::vector<api::AgentFeature>& features) {
  api::Outcome outcome = client_.Agents().PublishFeatures(host, agent, features);
  if (outcome.error) return std::unexpected(*outcome.error);
  return {};
}

base::Result<void> ApiClientSenders::Create(api::Event& event) {
  api::Outcome outcome = client_.Events().Create(event);
  if (outcome.error) return std::unexpected(*outcome.error);
  return {};
}

}  // namespace zi::health
