/*
 * Keeps process-wide delivery settings behind free functions. The comment setting is replaced as a
 * whole by its setter and then read without a lock by the matchers. The identifier set takes its
 * mutex on each access, and the flag is independent of both.
 */
#include "sampling/delivery_settings.h"

#include <re2/re2.h>

#include <atomic>
#include <unordered_set>

#include "base/format.h"
#include "base/mutex.h"
#include "digest/internal.h"

namespace zi::sampling {
namespace {

std::atomic<bool> dyn_sample_text{false};

// While on is true and any is false, re holds a compiled expression; the matchers dereference it
// without a null check.
struct CommentSetting {
  bool on = false;
  bool any = false;
  std::unique_ptr<re2::RE2> re;
};
CommentSetting& Comments() {
  static CommentSetting s;
  return s;
}

base::Mutex whitelist_mu;  // guards Whitelist(); a leaf
std::unordered_set<uint64_t>& Whitelist() ZI_REQUIRES(whitelist_mu) {
  static std::unordered_set<uint64_t> s;
  return s;
}

}  // namespace

void SetDynSampleText(bool on) { dyn_sample_text.store(on); }
bool DynSampleText() { return dyn_sample_text.load(); }

base::Result<void> SetQueryCommentPattern(std::string_view pattern) {
  // Built aside and moved in at the end, so a failed compile returns before the live setting
  // changes. An empty pattern leaves the defaults, which means off.
  CommentSetting next;
  if (pattern == "*") {
    next.on = true;
    next.any = true;
  } else if (!pattern.empty()) {
    auto re = std::make_unique<re2::RE2>(pattern, digest::internal::RegexpOptions());
    if (!re->ok()) {
      return base::Fail(base::Sprintf("Invalid query-comment-pattern regexp %q : %v", pattern,
                                      digest::internal::RegexpError(*re)),
                        base::ErrorKind::kInvalidArgument);
    }
    next.on = true;
    next.re = std::move(re);
  }
  Comments() = std::move(next);
  return {};
}

bool CommentsOnlySampling() { return Comments().on; }

bool CommentMatches(std::string_view comment) {
  const auto& c = Comments();
  if (!c.on) return false;
  if (c.any) return true;
  return re2::RE2::PartialMatch(comment, *c.re);
}

std::string_view CommentSelection(std::string_view comments) {
  const auto& c = Comments();
  if (!c.on) return {};
  if (c.any) return comments;
  re2::StringPiece match;
  // Submatch 0 is the whole match, so a+ on xaab gives aa. The result is a view into the caller's
  // text and is valid no longer than that text.
  if (!c.re->Match(comments, 0, comments.size(), re2::RE2::UNANCHORED, &match, 1)) return {};
  return {match.data(), match.size()};
}

void AddSampleTextWhitelist(uint64_t query_id) {
  base::MutexLock lock(whitelist_mu);
  Whitelist().insert(query_id);
}

bool InSampleTextWhitelist(uint64_t query_id) {
  base::MutexLock lock(whitelist_mu);
  return Whitelist().contains(query_id);
}

size_t SampleTextWhitelistSize() {
  base::MutexLock lock(whitelist_mu);
  return Whitelist().size();
}

void ResetDeliverySettings() {
  SetDynSampleText(false);
  Comments() = CommentSetting{};
  {
    base::MutexLock lock(whitelist_mu);
    Whitelist().clear();
  }
}

}  // namespace zi::sampling
