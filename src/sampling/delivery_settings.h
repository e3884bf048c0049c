// What sample delivery reads from the start-up settings: the dynamic
// sample-text flag (flipped at run time by signals), comments-only sampling
// with its pattern and the sample-text whitelist of query identifiers. (The
// security gateway client is a value the entry routine hands to the sample
// sender.)
//
// Thread-safety: the dynamic flag is an atomic boolean written by the signal
// listener and read by the sample pipeline; the whitelist is guarded by a
// mutex (a leaf); the comment pattern is set once at
// start-up, before any sample is prepared, and only read afterwards.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace re2 {
class RE2;
}

namespace zi::sampling {

// The dynamic sample-text flag.
void SetDynSampleText(bool on);
bool DynSampleText();

// Turns comments-only sampling on for a non-empty `pattern`: "*" accepts any
// comment, any other text is compiled as a regular expression. An empty
// pattern turns it off. A compile error leaves the setting unchanged and
// returns "Invalid query-comment-pattern regexp <%q> : <why>".
base::Result<void> SetQueryCommentPattern(std::string_view pattern);
bool CommentsOnlySampling();
// Whether `comment` satisfies the pattern (always true for "*"; false while
// comments-only sampling is off).
bool CommentMatches(std::string_view comment);
// What comments-only sampling keeps of the gathered `comments`: all of them
// for "*", else the expression's leftmost match (empty when there is none,
// and while comments-only sampling is off).
std::string_view CommentSelection(std::string_view comments);

// The sample-text whitelist.
void AddSampleTextWhitelist(uint64_t query_id);
bool InSampleTextWhitelist(uint64_t query_id);
size_t SampleTextWhitelistSize();

// Every setting back to its default (tests only).
void ResetDeliverySettings();

}  // namespace zi::sampling
