// Digest settings: a value built from the options at start-up and passed to
// every Digest call, and the start-up wiring that builds it.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "base/error.h"

namespace re2 {
class RE2;
}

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

// What the options say about digests. The agent builds one at start-up
// (NewSettings) and hands it, read-only, to every task that digests; tests
// and the zi-digest tool build their own. The normaliser reads the fields
// directly; the setters keep them consistent.
//
// Thread-safety: a Settings is built (its setters called) on one thread
// before it is shared; afterwards it is only read, from any number of
// threads, so nothing in it needs a lock.
struct Settings {
  Settings();
  ~Settings();
  Settings(Settings&&) noexcept;
  Settings& operator=(Settings&&) noexcept;

  // Replace the tag deny / allow set by the non-empty names of the list.
  void SetDenylistedTags(const std::vector<std::string>& names);
  void SetAllowlistedTags(const std::vector<std::string>& names);

  // Clears the trigger words; when both `flags` and `words` are non-empty,
  // stores the words (normalised like query text, empty results dropped)
  // and the flags they add.
  void SetDigestFlagTriggers(uint32_t flags, const std::vector<std::string>& words);

  // Sets (or, with an empty expression, removes) the column expression of
  // each verb ("insert", "select", "update"; an empty list means all three).
  // Errors: "unsupported verb: <verb>", or the compile error of the
  // expression (that verb's expression is then cleared and later verbs are
  // left alone).
  base::Result<void> SetColumnStripRegexp(std::string_view expression,
                                          const std::vector<std::string>& verbs = {});

  // Sets the protect rule: "*" protects everything, any other non-empty text
  // is compiled as a regular expression (compile errors are returned), empty
  // removes it.
  base::Result<void> SetPreserveLiteralRegexp(std::string_view expression);

  // A value outside 1..65000 (0 and -1 included) becomes 65000.
  void SetMaxDigestLength(int64_t v);
  // Stop words, unchanged (matched against the lower-case digest).
  void SetStopWords(const std::vector<std::string>& words);
  // Digests longer than n are cut to n bytes; n <= 0 turns that off.
  void SetTruncateDigestsLength(int64_t n);
  // The tag syntax used when a caller passes no delimiters.
  void SetTagDelimiters(const DelimitersType& d) { tag_delimiters = d; }

  // Whether a comment tag of this name is kept: with an allow list only its
  // names, otherwise every name not on the deny list.
  bool TagAccepted(const std::string& name) const;

  // The switches the agent digests with: BracketNames | QuotedNames (0x18),
  // plus PlainDigitsInNames (0x10018) when the option
  // digest-hex-in-object-names is false.
  uint32_t flags;
  int max_digest_length = 2048;
  std::vector<std::string> stop_words;
  int truncate_length = 0;
  DelimitersType tag_delimiters{"= "};
  std::vector<std::string> trigger_words;
  uint32_t trigger_flags = 0;
  std::unique_ptr<re2::RE2> insert_re, select_re, update_re;
  std::unique_ptr<re2::RE2> protect_re;
  bool protect_all = false;
  std::unordered_set<std::string> deny;
  std::unordered_set<std::string> allow;
};

// The settings every option at its default gives, except the tag deny list
// (empty here, "uuid" by the option's default).
const Settings& DefaultSettings();

// Upper case to lower case, white space to a space, each run of spaces cut
// to its first space. Returns the new length; `text` is rewritten in place.
size_t NormalizeTriggerText(char* text, size_t len);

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

// The digest settings the options describe. The error's message is the
// fatal log line the agent writes before it exits, for example
//   Invalid strip-columns-regexp regexp "(" : error parsing regexp: missing closing ): `(`
base::Result<std::shared_ptr<const Settings>> NewSettings(const StartupOptions& options);

}  // namespace zi::digest
