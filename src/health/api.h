// What the health reporters need from the service API: three small sender
// interfaces and the records they carry.
//
// The records mirror the service API client's records field for field
// (same names, same types), so the client's own records can replace them
// one for one. The interfaces are what the client implements (directly or
// through a thin adapter); tests implement them with fakes.
//
// Thread-safety: implementations must allow concurrent calls from several
// tasks (the check-in loop, the feature sender, the event reporter, action
// timers and the shutdown sequence all send independently).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zi::health {

struct AgentTaskStatus {
  std::string name;
  std::string status;
  std::string event;
  uint32_t ts = 0;
  bool operator==(const AgentTaskStatus&) const = default;
};

// The check-in body.
struct AgentStatus {
  int64_t pid = 0;
  std::string version;
  uint32_t started = 0;
  std::string sha;
  uint32_t ts = 0;
  std::optional<std::vector<AgentTaskStatus>> tasks;
};

struct AgentFeature {
  std::string name;
  std::string description;
  std::string state;
  std::string severity;
  std::string extra;
  std::optional<std::map<std::string, std::string>> attributes;
  uint32_t ts = 0;
  bool operator==(const AgentFeature&) const = default;
};

struct Event {
  uint32_t start = 0;
  std::string uuid;
  uint64_t host = 0;
  std::string type;
  std::string category;
  std::string group;
  std::string metric;
  double duration = 0;
  std::string level;
  double score = 0;
  uint64_t digest = 0;
  std::string message;
  std::string meta;
  std::string action;
  uint32_t alert = 0;
  bool internal = false;
  bool resolved = false;
};

// The HTTP status line of an answer that came back without an error.
// code 0 when the transport produced no response at all.
struct HttpReply {
  int code = 0;
  std::string status;  // "204 No Content", as the server wrote it
};

// POST /hosts/H/agents/A/checkin. An error for every failed call, including
// a status the client treats as failure; otherwise the status line.
class CheckinSender {
 public:
  virtual ~CheckinSender() = default;
  virtual base::Result<HttpReply> CheckIn(uint64_t host, std::string_view agent, const AgentStatus& status) = 0;
};

// POST /hosts/H/agents/A/features with the full list.
class FeaturesPublisher {
 public:
  virtual ~FeaturesPublisher() = default;
  virtual base::Result<void> PublishFeatures(uint64_t host, std::string_view agent,
                                             const std::vector<AgentFeature>& features) = 0;
};

// POST /events. May fill in defaults on the caller's record (the group).
class EventCreator {
 public:
  virtual ~EventCreator() = default;
  virtual base::Result<void> Create(Event& event) = 0;
};

}  // namespace zi::health
