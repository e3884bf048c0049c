// The query-sample sender ("sendQuerySamplesToAPI"): on every tick it takes
// everything waiting on the query-sample queue, applies the user's privacy
// settings to each sample, optionally moves texts and plans to the security
// gateway (which answers with opaque references), and posts the batch to the
// service API.
//
// Privacy rules, in order: sampling off (unless the dynamic switch is on)
// drops the sample; the pattern filter may drop it; text off (unless the
// dynamic switch is on or the query is allow-listed) removes the text; an
// empty text is marked "text-empty"; comments-only sampling keeps only the
// query's comments (all of them for "*", else the expression's match).
// Whenever the text is removed or cut down to comments for privacy, the plan
// goes too: a plan carries the statement's text (and its parameter values),
// so sending it would undo the setting. Texts and plans are never logged.
//
// Shutdown: when the tick queue closes the sender leaves the ticker (so the
// ticker can finish) and keeps draining the sample queue until it is
// closed, which happens once every producer has ended; so no sample queued
// before the shutdown is lost.
//
// Thread-safety: one task runs the sender; the queue, the API clients and
// the delivery settings are thread-safe themselves.
#pragma once

#include <memory>
#include <optional>
#include <string_view>
#include <vector>

#include "api/client.h"
#include "api/records.h"
#include "api/sgclient.h"
#include "base/chan.h"
#include "digest/settings.h"
#include "health/checkin.h"
#include "polytick/polytick.h"
#include "sampling/filter.h"

namespace zi::sampling {

inline constexpr std::string_view kSampleSenderName = "sendQuerySamplesToAPI";
inline constexpr std::string_view kGatewayPrefix = "KXSG:";
inline constexpr int kSenderReportCycles = 60;

struct SenderParams {
  bool disable_sampling = false;       // disable-sampling
  bool disable_sampling_text = false;  // disable-sampling-text
  // The process-wide pattern filter; null: every text may be sampled.
  std::shared_ptr<filter::pattern::PatternFilter> pattern;
  // Settings for gathering comments; null: the defaults.
  std::shared_ptr<const digest::Settings> digest;
  // Null: texts go straight to the service API.
  std::shared_ptr<api::sgclient::Client> gateway;
  std::shared_ptr<api::Client> api;
};

// Applies the privacy settings to `s`; false: the sample is to be dropped.
bool PrepareSample(api::QuerySample& s, const SenderParams& p);

struct Taken {
  std::optional<api::QuerySample> sample;  // prepared; none when dropped
  bool open = true;                        // the queue is still open
  bool more = false;                       // more may be waiting
};
// Takes at most one sample without waiting and prepares it.
Taken TryGetSample(base::Chan<api::QuerySample>& q, const SenderParams& p);

// Moves texts, plans and plan error messages to the gateway and replaces
// each moved text by "KXSG:" and the gateway's reference. When the gateway
// fails, or answers with a different number of references, the moved parts
// stay removed.
void PreProcessSecGwSamples(std::vector<api::QuerySample>& samples, api::sgclient::Client& gateway);

// The sender task; see the top of this file.
void SendQuerySamplesToAPI(base::Chan<api::QuerySample>& q, polytick::Subscriber& sub,
                           health::checkin::State& state, const SenderParams& p);

}  // namespace zi::sampling
