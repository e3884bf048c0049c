// Host tag synchronisation: tag sources inside the agent (today only the
// host-tags option) feed named queues; once a minute the merged, cleaned set
// goes to the service with ModifyTags when it differs from the set the
// service last took; a failed update is tried again on the next period.
// Mode "mirror" makes the service's set equal to ours (removals "*") and
// waits until every registered source has tags; any other mode only adds and
// updates.
//
// Thread-safety: AddSource may be called from any thread. mu_ guards the
// source and tag maps; each source's feeding task and the loop take it; the
// API call runs outside it. The logger's lock is the only one taken inside.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "base/chan.h"
#include "base/mutex.h"
#include "polytick/polytick.h"

namespace zi::api::tagsync {

inline constexpr int64_t kSyncPeriod = 60;  // ticks of the subscription
inline constexpr std::string_view kHostTagsSource = "HostTags";

class Syncer {
 public:
  virtual ~Syncer() = default;
  // Registers a source and returns its input queue (capacity 1). A name
  // registered before is fatal: "tag source <name> already registered: <flag>".
  virtual base::Chan<api::TagsPayload>& AddSource(const std::string& name) = 0;
};

// Cleans keys and values (every character outside ASCII letters, digits and
// . , : _ # - becomes one "_", a multi-byte character counting as one), drops
// empty keys and keeps one tag per key, the one with the greatest value.
// The result is ordered by key.
std::vector<api::Tag> CleanupTagNameValue(const std::vector<api::Tag>& tags);

class TagSyncer : public Syncer {
 public:
  // Use NewSyncer.
  TagSyncer(uint64_t host, std::shared_ptr<polytick::Subscriber> subscription,
            std::shared_ptr<api::Client> api, std::string mode);
  ~TagSyncer() override;

  base::Chan<api::TagsPayload>& AddSource(const std::string& name) override;

  // One pass of the loop (the loop calls it on every tick).
  void Sync();
  // Waits until every source queue registered so far was closed and drained.
  void WaitSources();
  // Waits until the loop has ended (its tick queue closed).
  void WaitLoop();

 private:
  friend std::unique_ptr<TagSyncer> NewSyncer(uint64_t, std::shared_ptr<polytick::Subscriber>,
                                              std::shared_ptr<api::Client>, std::string);
  void Feed(const std::string& name, base::Chan<api::TagsPayload>& queue);
  void Loop();

  const uint64_t host_;
  std::shared_ptr<polytick::Subscriber> sub_;
  std::shared_ptr<api::Client> api_;
  const std::string mode_;

  base::Mutex mu_;  // guards sources_, tags_, queues_, feeders_; after loop_mu_
  std::map<std::string, bool> sources_ ZI_GUARDED_BY(mu_);  // name -> queue still open
  std::map<std::string, api::TagsPayload> tags_ ZI_GUARDED_BY(mu_);
  std::vector<std::unique_ptr<base::Chan<api::TagsPayload>>> queues_ ZI_GUARDED_BY(mu_);
  std::vector<std::thread> feeders_ ZI_GUARDED_BY(mu_);

  base::Mutex loop_mu_;  // serialises Sync; guards last_sent_; before mu_
  std::vector<api::Tag> last_sent_ ZI_GUARDED_BY(loop_mu_);
  std::thread loop_;
};

// Sets the subscription's period to 60 (the first tick a whole period from
// now) and starts the loop.
std::unique_ptr<TagSyncer> NewSyncer(uint64_t host,
                                     std::shared_ptr<polytick::Subscriber> subscription,
                                     std::shared_ptr<api::Client> api, std::string mode);

// The "HostTags" source: for a non-empty list, logs "Host tagged as:" with
// it, registers the source, sends one payload of the items as keys with
// empty values and closes the queue.
void AddHostTags(Syncer& syncer, const std::vector<std::string>& host_tags);

}  // namespace zi::api::tagsync
