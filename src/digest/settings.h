// Process-wide digest settings and the start-up wiring that installs them.
//
// Every setting except the tag allow/deny sets is written only during
// start-up, before the first Digest call, and read without locks afterwards.
// The allow and deny sets are guarded by the digest mutex (see settings.cpp).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace zi::digest {

// The tag syntax: 0, 2 or 4 bytes. Byte 1 (and 3) separate a name from its
// value, byte 2 (and 4) separate one pair from the next. "= " means
// name=value pairs split by spaces; ":," means name:value pairs split by
// commas.
class DelimitersType {
 public:
  DelimitersType() = default;
  explicit DelimitersType(std::string text) : text_(std::move(text)) {}

  // 1 byte x becomes "x "; 0, 2 or 4 bytes are kept; anything else fails
  // with "invalid number of delimiters".
  base::Result<void> Set(std::string_view text);
  const std::string& String() const { return text_; }
  // Name/value separator bytes: byte 1, plus byte 3 of a 4-byte text when it differs.
  std::string GetSeparator() const;
  // Pair split bytes: byte 2, plus byte 4 of a 4-byte text when it differs.
  std::string GetSplit() const;

 private:
  std::string text_;
};

// Replace the tag deny / allow set by the non-empty names of the list.
void SetDenylistedTags(const std::vector<std::string>& names);
void SetAllowlistedTags(const std::vector<std::string>& names);

// Clears the trigger words; when both `flags` and `words` are non-empty,
// stores the words (normalised like query text, empty results dropped) and
// the flags they add.
void SetDigestFlagTriggers(uint32_t flags, const std::vector<std::string>& words);

// Sets (or, with an empty expression, removes) the column expression of each
// verb ("insert", "select", "update"; an empty list means all three).
// Errors: "unsupported verb: <verb>", or the compile error of the expression
// (that verb's expression is then cleared and later verbs are left alone).
base::Result<void> SetColumnStripRegexp(std::string_view expression,
                                        const std::vector<std::string>& verbs = {});

// Sets the protect rule: "*" protects everything, any other non-empty text is
// compiled as a regular expression (compile errors are returned), empty
// removes it.
base::Result<void> SetPreserveLiteralRegexp(std::string_view expression);

// A value outside 1..65000 (0 and -1 included) becomes 65000.
void SetMaxDigestLength(int64_t v);
int MaxDigestLength();
// Stop words, unchanged (matched against the lower-case digest).
void SetStopWords(const std::vector<std::string>& words);
// Digests longer than n are cut to n bytes; n <= 0 turns that off.
void SetTruncateDigestsLength(int64_t n);
// The default tag syntax used when a caller passes no delimiters.
void SetTagDelimiters(const DelimitersType& d);
const DelimitersType& TagDelimiters();

// Upper case to lower case, white space to a space, each run of spaces cut
// to its first space. Returns the new length; `text` is rewritten in place.
size_t NormalizeTriggerText(char* text, size_t len);

// Every setting back to its default (start-up and tests only).
void ResetSettings();

// The trigger-flags choices and their codes.
inline constexpr uint32_t kTriggerCollapseColumns = 0x2A0;
inline constexpr uint32_t kTriggerCollapseTables = 0x100000;
inline constexpr uint32_t kTriggerBoth = 0x1002A0;
// "collapse-columns", "collapse-tables" or "both"; anything else fails with
// "value not allowed".
base::Result<uint32_t> TriggerFlagsCode(std::string_view word);

// The digest options as the option registry holds them after parsing.
struct StartupOptions {
  int64_t max_digest_length = 2048;
  std::vector<std::string> digest_stopwords;
  std::vector<std::string> tag_denylist = {"uuid"};
  std::vector<std::string> tag_allowlist;
  std::string strip_columns_regexp;
  std::string strip_columns_regexp_insert;
  std::string strip_columns_regexp_select;
  std::string strip_columns_regexp_update;
  std::string digest_protect_regexp;
  int64_t truncate_digests_length = 0;
  std::vector<std::string> digest_flag_triggers;
  std::string trigger_flags = "collapse-columns";
  bool digest_hex_in_object_names = true;
  std::string tag_delimiters = "= ";
};

// Installs the digest settings from the options, once, after parsing and
// before the first Digest call. The error's message is the fatal log line
// the agent writes before it exits, for example
//   Invalid strip-columns-regexp regexp "(" : error parsing regexp: missing closing ): `(`
base::Result<void> ApplyStartupOptions(const StartupOptions& options);

// Go's %q rendering of a text (used in the error lines above).
std::string QuoteGo(std::string_view s);

}  // namespace zi::digest
