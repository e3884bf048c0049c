/*
 * Drains the sample queue in rounds, one per tick, and posts what each round gathered as a single
 * batch. TryGetSample takes a sample and runs PrepareSample on it, so privacy settings are applied
 * before anything reaches the gateway or the service API. PreProcessSecGwSamples then swaps
 * contents for references, if a gateway is set. Once ticks have ended, a blocking receive on the
 * sample queue paces the rounds instead, until that queue closes too.
 */
#include "sampling/sample_sender.h"

#include <string>
#include <utility>

#include "digest/digest.h"
#include "log/log.h"
#include "sampling/delivery_settings.h"

namespace zi::sampling {
namespace {

// With keep_reason, a reason already recorded on the sample wins over the new one.
void RemoveText(api::QuerySample& s, std::string_view reason, bool keep_reason) {
  s.text.reset();
  if (!keep_reason || s.text_empty_reason.empty()) s.text_empty_reason = reason;
  s.truncated = false;
}

// The text is withheld for privacy: the plan repeats it.
void Withhold(api::QuerySample& s, std::string_view reason) {
  RemoveText(s, reason, false);
  s.plan.reset();
}

// A JSON parser's message may quote the bytes it stopped at, which here are
// part of a plan.
std::string Redacted(const base::Error& e) {
  std::string m = e.message();
  if (auto at = m.find("; last read:"); at != std::string::npos) m.resize(at);
  return m;
}

}  // namespace

bool PrepareSample(api::QuerySample& s, const SenderParams& p) {
  // Read once, so both switches below are judged by the same value even if the setting changes
  // meanwhile.
  const bool dyn = DynSampleText();
  if (p.disable_sampling && !dyn) return false;
  const std::string text = s.text.value_or("");
  // The pattern filter sees the original text, before any removal; a missing text is matched as an
  // empty string.
  if (p.pattern && !p.pattern->CanSample(text)) return false;
  if (p.disable_sampling_text && !dyn && !InSampleTextWhitelist(s.query)) {
    Withhold(s, "text-disabled");
  } else if (text.empty() || text == "/**/") {
    RemoveText(s, "text-empty", true);
  } else if (CommentsOnlySampling()) {
    std::string buf = text;
    // Only the comments collected on the side are used; the digest's own result is ignored.
    std::string comments;
    const digest::Settings& settings = p.digest ? *p.digest : digest::DefaultSettings();
    (void)digest::Digest(buf, digest::CollectComments, settings, {}, &comments);
    // Dropped before the cases split, so a sample that keeps its comments loses its plan as well.
    s.plan.reset();
    s.truncated = false;
    if (comments.empty()) {
      Withhold(s, "comments-empty");
    } else if (std::string_view kept = CommentSelection(comments); kept.empty()) {
      // There were comments, but the selection matched none of them.
      Withhold(s, "comments-mismatch");
    } else if (kept.size() == comments.size()) {
      s.text = std::string(kept);
    } else {
      std::string t;
      if (!kept.starts_with("/*")) t = "/* ";
      t += kept;
      if (!kept.ends_with("*/")) t += " */";
      s.text = std::move(t);
    }
  }
  return true;
}

Taken TryGetSample(base::Chan<api::QuerySample>& q, const SenderParams& p) {
  std::optional<api::QuerySample> s = q.TryRecv();
  if (!s) {
    if (!q.Closed()) return {std::nullopt, true, false};
    // Nothing can arrive after the close; take what came just before it.
    s = q.TryRecv();
    if (!s) return {std::nullopt, false, false};
  }
  // A dropped sample still reports more, so the caller goes on draining instead of stopping at it.
  if (!PrepareSample(*s, p)) return {std::nullopt, true, true};
  return {std::move(s), true, true};
}

void PreProcessSecGwSamples(std::vector<api::QuerySample>& samples,
                            api::sgclient::Client& gateway) {
  std::vector<api::sgclient::QuerySample> records;
  // Samples with nothing to move get no record, so positions maps each record back to its sample:
  // if only samples 0 and 2 have content, positions is {0, 2} and ids[1] belongs to samples[2].
  std::vector<size_t> positions;
  for (size_t i = 0; i < samples.size(); ++i) {
    api::QuerySample& s = samples[i];
    api::sgclient::QuerySample r;
    bool moved = false;
    if (s.text && !s.text->empty()) {
      r.Text = std::move(*s.text);
      s.text.reset();
      moved = true;
    }
    if (s.plan && !s.plan->empty()) {
      r.Plan.raw = std::move(*s.plan);
      s.plan.reset();
      moved = true;
    }
    if (s.explain_error && !s.explain_error->message.empty()) {
      r.PlanErrMsg = std::move(s.explain_error->message);
      s.explain_error.reset();
      moved = true;
    }
    if (!moved) continue;
    records.push_back(std::move(r));
    positions.push_back(i);
  }
  if (records.empty()) return;
  api::sgclient::SaveSamplesResult res = gateway.Queries().SaveSamples(records);
  // References are matched by index, so a differing count makes the whole answer unusable.
  if (!res.ok() || res.ids.size() != records.size()) {
    log::Warnf("SG SaveSamples failed [%d/%d]: %v", records.size(), res.ids.size(),
               res.error ? Redacted(*res.error) : std::string("<nil>"));
    return;
  }
  for (size_t i = 0; i < positions.size(); ++i) {
    // A sample that had only a plan or an error message also receives its reference in text.
    samples[positions[i]].text = std::string(kGatewayPrefix) + res.ids[i];
  }
}

void SendQuerySamplesToAPI(base::Chan<api::QuerySample>& q, polytick::Subscriber& sub,
                           health::checkin::State& state, const SenderParams& p) {
  base::Chan<base::Time>& ticks = sub.C();
  int cycles = 0;
  int64_t total = 0;
  int64_t batches = 0;
  bool ticks_closed = false;
  for (;;) {
    std::vector<api::QuerySample> batch;
    bool closed = false;
    // Blocks until the next tick; an empty result means the tick queue has closed.
    if (!ticks_closed && !ticks.Recv()) {
      ticks_closed = true;
      // The ticker finishes only once every subscriber has left; the
      // sample queue closes only after that.
      sub.Unsubscribe();
    }
    if (ticks_closed) {
      // Without ticks the samples themselves pace the rounds until the
      // producers are done and the queue closes.
      std::optional<api::QuerySample> first = q.Recv();
      if (!first) {
        closed = true;
      } else if (PrepareSample(*first, p)) {
        batch.push_back(std::move(*first));
      }
    }
    while (!closed) {
      Taken t = TryGetSample(q, p);
      if (t.sample) batch.push_back(std::move(*t.sample));
      if (!t.open) closed = true;
      if (!t.more) break;
    }
    if (closed) log::Println("Samples channel closed, exiting SendQuerySamplesToAPI");
    // A round without samples leaves the check-in state as it was.
    if (!batch.empty()) {
      if (p.gateway) PreProcessSecGwSamples(batch, *p.gateway);
      api::Outcome out = p.api ? p.api->Queries().PostSamples(batch)
                               : api::Outcome{std::nullopt, base::Error("no service API client")};
      // A failed batch is not queued again, and it is left out of the totals.
      if (!out.ok()) {
        state.Error("");
        log::Warnf("error sending %d samples to API: %s", batch.size(), out.error->message());
      } else {
        state.Ok();
        total += static_cast<int64_t>(batch.size());
        ++batches;
      }
    }
    ++cycles;
    // Totals are logged every 60 rounds and once more at the close, but not when nothing was sent.
    if (cycles >= kSenderReportCycles || closed) {
      if (total != 0) {
        log::Printf("sent %d query samples (%d bundles) to API", total, batches);
        batches = 0;
      }
      total = 0;
      cycles = 0;
    }
    if (closed) return;
  }
}

}  // namespace zi::sampling
