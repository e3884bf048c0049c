#include "health/api_adapters.h"

#include <utility>

namespace zi::health {

api_client::AgentStatus ToApi(const AgentStatus& status) {
  api_client::AgentStatus out;
  out.pid = status.pid;
  out.version = status.version;
  out.started = status.started;
  out.sha = status.sha;
  out.ts = status.ts;
  if (status.tasks) {
    std::vector<api_client::AgentTaskStatus> tasks;
    tasks.reserve(status.tasks->size());
    for (const AgentTaskStatus& t : *status.tasks) tasks.push_back({t.name, t.status, t.event, t.ts});
    out.tasks = std::move(tasks);
  }
  return out;
}

api_client::AgentFeature ToApi(const AgentFeature& feature) {
  api_client::AgentFeature out;
  out.name = feature.name;
  out.description = feature.description;
  out.state = feature.state;
  out.severity = feature.severity;
  out.extra = feature.extra;
  out.attributes = feature.attributes;
  out.ts = feature.ts;
  return out;
}

api_client::Event ToApi(const Event& event) {
  api_client::Event out;
  out.start = event.start;
  out.uuid = event.uuid;
  out.host = event.host;
  out.type = event.type;
  out.category = event.category;
  out.group = event.group;
  out.metric = event.metric;
  out.duration = event.duration;
  out.level = event.level;
  out.score = event.score;
  out.digest = event.digest;
  out.message = event.message;
  out.meta = event.meta;
  out.action = event.action;
  out.alert = event.alert;
  out.internal = event.internal;
  out.resolved = event.resolved;
  return out;
}

base::Result<HttpReply> ApiClientSenders::CheckIn(uint64_t host, std::string_view agent,
                                                  const AgentStatus& status) {
  api_client::Outcome outcome = client_.Agents().CheckIn(host, agent, ToApi(status));
  if (outcome.error) return std::unexpected(*outcome.error);
  HttpReply reply;
  if (outcome.response) {
    reply.code = outcome.response->status_code;
    reply.status = outcome.response->status;
  }
  return reply;
}

base::Result<void> ApiClientSenders::PublishFeatures(uint64_t host, std::string_view agent,
                                                     const std::vector<AgentFeature>& features) {
  std::vector<api_client::AgentFeature> list;
  list.reserve(features.size());
  for (const AgentFeature& f : features) list.push_back(ToApi(f));
  api_client::Outcome outcome = client_.Agents().PublishFeatures(host, agent, list);
  if (outcome.error) return std::unexpected(*outcome.error);
  return {};
}

base::Result<void> ApiClientSenders::Create(Event& event) {
  api_client::Event record = ToApi(event);
  api_client::Outcome outcome = client_.Events().Create(record);
  event.group = record.group;
  if (outcome.error) return std::unexpected(*outcome.error);
  return {};
}

}  // namespace zi::health
