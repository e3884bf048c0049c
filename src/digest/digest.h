// The SQL digest normaliser: turns one statement (or batch) into its digest,
// a canonical lower-case text in which literals are `?`, comments and
// redundant white space are gone, value lists are folded and subqueries are
// digested recursively. The digest bytes are hashed into the query
// identifier the service knows the query by, so every byte matters.
//
// Digest never fails: any bytes are accepted (invalid UTF-8, NULs, empty,
// huge), work is bounded by the maximum digest length, and nesting (one level
// per `;` and per subquery) runs on an explicit stack, not the call stack.
//
// Thread safety: Digest may run on any number of threads at once; the
// settings it is given (settings.h) are only read.
#pragma once

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace zi::digest {

struct Settings;

// Switches passed to every call; the other bits are unused.
inline constexpr uint32_t BracketNames = 0x8;  // [..] names; `--` needs no space after it
inline constexpr uint32_t QuotedNames = 0x10;  // ".." is a name, not a string
inline constexpr uint32_t CollapseSelectColumns = 0x20;
inline constexpr uint32_t CollapseUpdateColumns = 0x80;
inline constexpr uint32_t CollapseInsertColumns = 0x200;
inline constexpr uint32_t CollectComments = 0x1000;      // gather block comments into one text
inline constexpr uint32_t PlainDigitsInNames = 0x10000;  // only decimal runs in names become `?`
inline constexpr uint32_t CollapseTables = 0x100000;

// A name/value pair found in a block comment: /* app=web */.
struct Tag {
  std::string Name;
  std::string Value;
  bool operator==(const Tag&) const = default;
};

struct Result {
  // The digest: a prefix of the caller's buffer, which has been overwritten.
  std::string_view digest;
  // GetVerb of the digest.
  std::string verb;
  // Tags of all block comments, in order of appearance.
  std::vector<Tag> tags;
  // The input was cut to the maximum digest length, or the post-truncation
  // length cut the digest.
  bool truncated = false;
};

// Digests `query` in place as `settings` say. Bytes above 0x7E are first
// turned into spaces. Of `delimiters` only the first string is used, when
// present and non-empty, as the tag syntax (see DelimitersType); otherwise
// the settings' tag delimiters apply. When `comments` is not null it receives the collected
// comment text (only gathered with CollectComments; empty otherwise).
// The returned digest points into `query`: keep the buffer alive and do not
// modify it while the digest is in use.
Result Digest(std::string& query, uint32_t flags, const Settings& settings,
              std::span<const std::string> delimiters = {}, std::string* comments = nullptr);

// The statement's verb: the first run of lower-case letters and `_` after any
// leading /*!..*/ sections, white space and `(`; empty when the digest
// starts with anything else.
std::string GetVerb(std::string_view digest);

}  // namespace zi::digest
