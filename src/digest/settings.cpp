/*
 * Turns the digest options into a Settings value that Digest calls then read. NewSettings drives
 * the work: it checks the trigger word and the tag delimiters, then runs the setters on a fresh
 * object and returns it as shared and const, or stops at the first error. The setters replace
 * earlier state instead of adding to it, and they drop or clamp input that would upset later
 * readers. Expressions are compiled here once with shared RE2 options, and compile errors become
 * messages that quote the faulty part. The order of the column expression calls matters, because
 * the last one for a verb wins.
 */
#include "digest/settings.h"

#include "base/format.h"
#include "digest/internal.h"

namespace zi::digest {

namespace internal {

RE2::Options RegexpOptions() {
  RE2::Options o;
  // Compile failures are handed back to the caller as errors, so RE2 need not log them as well.
  o.set_log_errors(false);
  // Patterns are UTF-8 like Go's; the texts matched only hold bytes up to
  // 0x7E, where UTF-8 and ASCII agree.
  o.set_encoding(RE2::Options::EncodingUTF8);
  return o;
}

// Meant for an expression whose ok() is false. The fixed text for the code is followed by the
// offending fragment in backquotes: "[a" gives "error parsing regexp: missing closing ]: `[a`".
std::string RegexpError(const RE2& re) {
  const char* what = nullptr;
  switch (re.error_code()) {
    case RE2::ErrorBadEscape:
      what = "invalid escape sequence";
      break;
    case RE2::ErrorBadCharClass:
      what = "invalid character class";
      break;
    case RE2::ErrorBadCharRange:
      what = "invalid character class range";
      break;
    case RE2::ErrorMissingBracket:
      what = "missing closing ]";
      break;
    case RE2::ErrorMissingParen:
      what = "missing closing )";
      break;
    case RE2::ErrorUnexpectedParen:
      what = "unexpected )";
      break;
    case RE2::ErrorTrailingBackslash:
      what = "trailing backslash at end of expression";
      break;
    case RE2::ErrorRepeatArgument:
      what = "missing argument to repetition operator";
      break;
    case RE2::ErrorRepeatSize:
      what = "invalid repeat count";
      break;
    case RE2::ErrorRepeatOp:
      what = "invalid nested repetition operator";
      break;
    case RE2::ErrorBadPerlOp:
      what = "invalid or unsupported Perl syntax";
      break;
    case RE2::ErrorBadUTF8:
      what = "invalid UTF-8";
      break;
    case RE2::ErrorBadNamedCapture:
      what = "invalid named capture";
      break;
    case RE2::ErrorPatternTooLarge:
      what = "expression too large";
      break;
    default:
      // Codes without a fixed text here fall back to RE2's own message, with no fragment added.
      // Returning at once also means `what` is never null below.
      return "error parsing regexp: " + re.error();
  }
  std::string out = "error parsing regexp: ";
  out += what;
  out += ": `";
  out += re.error_arg();
  out += "`";
  return out;
}

}  // namespace internal

// On failure the previous text stays in place, as text_ is written only in the accepted cases. ":"
// is stored as ": ", so a lone separator gets a space as its split byte.
base::Result<void> DelimitersType::Set(std::string_view text) {
  switch (text.size()) {
    case 0:
      text_.clear();
      return {};
    case 1:
      text_ = std::string(text) + " ";
      return {};
    case 2:
    case 4:
      text_ = std::string(text);
      return {};
    default:
      return base::Fail("invalid number of delimiters", base::ErrorKind::kInvalidArgument);
  }
}

std::string DelimitersType::GetSeparator() const {
  std::string out;
  if (!text_.empty()) out += text_[0];
  // The third byte is left out when it repeats the first, so the result is a set of distinct
  // bytes: "= :," gives "=:", while "= =," gives just "=".
  if (text_.size() == 4 && text_[2] != text_[0]) out += text_[2];
  return out;
}

// Works like GetSeparator on the second and fourth bytes: "= :," gives " ,". An empty text gives
// an empty result, which ExtractTags takes to mean that a value runs to the end of the comment.
std::string DelimitersType::GetSplit() const {
  std::string out;
  if (text_.size() >= 2) out += text_[1];
  if (text_.size() == 4 && text_[3] != text_[1]) out += text_[3];
  return out;
}

namespace {

// Empty names must not get in: a single one in the allow set would make it non-empty, and
// TagAccepted would then stop consulting the deny set. Duplicates collapse in the set.
void ReplaceSet(std::unordered_set<std::string>& set, const std::vector<std::string>& names) {
  set.clear();
  for (const auto& n : names)
    if (!n.empty()) set.insert(n);
}

}  // namespace

// The constructor, destructor and moves are defined here because the header only forward-declares
// RE2, and the unique_ptr members need the complete type to delete it. The two switches match what
// NewSettings sets when hex digits in object names are on.
Settings::Settings() : flags(BracketNames | QuotedNames) {}
Settings::~Settings() = default;
Settings::Settings(Settings&&) noexcept = default;
Settings& Settings::operator=(Settings&&) noexcept = default;

// The object is built on the first call, which the language makes thread-safe for a local static.
// The reference stays valid until the process ends.
const Settings& DefaultSettings() {
  static const Settings* s = new Settings();  // never destroyed: digests may run during exit
  return *s;
}

void Settings::SetDenylistedTags(const std::vector<std::string>& names) { ReplaceSet(deny, names); }
void Settings::SetAllowlistedTags(const std::vector<std::string>& names) {
  ReplaceSet(allow, names);
}

// A non-empty allow set overrides the deny set, so a name on both is accepted. The comparison is
// exact, and ExtractTags passes names already in digest form: a tag written Trace-Id is looked up
// as "trace_id".
bool Settings::TagAccepted(const std::string& name) const {
  if (allow.empty()) return !deny.contains(name);
  return allow.contains(name);
}

// The write position never passes the read position, so rewriting in place loses no unread byte.
// "A \t\nB" becomes "a b" and 3 is returned; bytes past the new length are leftovers that the
// caller must cut off. A leading run of white space still leaves one space.
size_t NormalizeTriggerText(char* text, size_t len) {
  size_t w = 0;
  for (size_t r = 0; r < len; ++r) {
    unsigned char c = static_cast<unsigned char>(text[r]);
    char out = internal::IsSpace(c) ? ' ' : internal::ToLower(c);
    // Looks at the last byte written, not the last byte read, so a tab after a space counts as
    // part of the same run.
    if (out == ' ' && w > 0 && text[w - 1] == ' ') continue;
    text[w++] = out;
  }
  return w;
}

// The old words and flags go first, so a call with no flags or no words switches triggers off.
void Settings::SetDigestFlagTriggers(uint32_t trigger, const std::vector<std::string>& words) {
  trigger_words.clear();
  trigger_flags = 0;
  if (trigger == 0 || words.empty()) return;
  for (const auto& w : words) {
    std::string t = w;
    t.resize(NormalizeTriggerText(t.data(), t.size()));
    if (!t.empty()) trigger_words.push_back(std::move(t));
  }
  // The flags are stored only if a word survived, which keeps trigger_flags at 0 whenever
  // trigger_words is empty.
  if (!trigger_words.empty()) trigger_flags = trigger;
}

// Verbs are handled one by one, with no rollback: for {"insert", "delete"} the insert expression
// is already replaced when "delete" is refused.
base::Result<void> Settings::SetColumnStripRegexp(std::string_view expression,
                                                  const std::vector<std::string>& verbs) {
  static const std::vector<std::string> kAll = {"insert", "select", "update"};
  for (const auto& verb : verbs.empty() ? kAll : verbs) {
    std::unique_ptr<RE2>* slot = nullptr;
    if (verb == "insert")
      slot = &insert_re;
    else if (verb == "select")
      slot = &select_re;
    else if (verb == "update")
      slot = &update_re;
    else
      return base::Fail("unsupported verb: " + verb, base::ErrorKind::kInvalidArgument);
    // Cleared before compiling, so a bad expression leaves this verb with none instead of a stale
    // one.
    slot->reset();
    if (expression.empty()) continue;
    // Each verb gets its own compiled object, since each slot owns its RE2 through a unique_ptr.
    auto re = std::make_unique<RE2>(expression, internal::RegexpOptions());
    if (!re->ok()) return base::Fail(internal::RegexpError(*re), base::ErrorKind::kInvalidArgument);
    *slot = std::move(re);
  }
  return {};
}

// Both forms of the rule are reset first, so protect_all and protect_re are never set together and
// a failed compile leaves neither. "*" is tested before compiling because it is not a valid
// expression by itself.
base::Result<void> Settings::SetPreserveLiteralRegexp(std::string_view expression) {
  protect_re.reset();
  protect_all = expression == "*";
  if (expression.empty() || protect_all) return {};
  auto re = std::make_unique<RE2>(expression, internal::RegexpOptions());
  if (!re->ok()) return base::Fail(internal::RegexpError(*re), base::ErrorKind::kInvalidArgument);
  protect_re = std::move(re);
  return {};
}

void Settings::SetMaxDigestLength(int64_t v) {
  // The range test runs on the 64-bit value, before the cast, so a huge number cannot wrap into
  // the range. Both 0 and 70000 give 65000.
  max_digest_length = (v < 1 || v > 65000) ? 65000 : static_cast<int>(v);
}

void Settings::SetStopWords(const std::vector<std::string>& words) {
  stop_words.clear();
  // An empty stop word would match at offset 0 and erase every digest.
  for (const auto& w : words)
    if (!w.empty()) stop_words.push_back(w);
}

void Settings::SetTruncateDigestsLength(int64_t n) {
  // Clamping before the cast keeps a large limit large: 4294967296 becomes 2147483647, where a
  // plain cast to int would give 0 and turn truncation off.
  truncate_length = n > 0 ? static_cast<int>(std::min<int64_t>(n, INT32_MAX)) : 0;
}

// The code for "both" is the bitwise or of the other two: 0x2A0 | 0x100000 = 0x1002A0.
base::Result<uint32_t> TriggerFlagsCode(std::string_view word) {
  if (word == "collapse-columns") return kTriggerCollapseColumns;
  if (word == "collapse-tables") return kTriggerCollapseTables;
  if (word == "both") return kTriggerBoth;
  return base::Fail("value not allowed", base::ErrorKind::kInvalidArgument);
}

base::Result<std::shared_ptr<const Settings>> NewSettings(const StartupOptions& o) {
  auto fatal = [](const char* option, const std::string& value, const base::Error& e) {
    return base::Fail(
        "Invalid " + std::string(option) + " regexp " + base::Quote(value) + " : " + e.message(),
        base::ErrorKind::kInvalidArgument);
  };
  // The two values the option registry itself would refuse are checked first.
  auto trigger = TriggerFlagsCode(o.trigger_flags);
  // A bad trigger word is refused even when no trigger words are configured and the code would go
  // unused.
  if (!trigger) return std::unexpected(trigger.error());
  DelimitersType delims;
  if (auto r = delims.Set(o.tag_delimiters); !r) return std::unexpected(r.error());

  auto s = std::make_shared<Settings>();
  s->SetMaxDigestLength(o.max_digest_length);
  s->SetStopWords(o.digest_stopwords);
  s->SetDenylistedTags(o.tag_denylist);
  s->SetAllowlistedTags(o.tag_allowlist);
  // The general expression must be applied before the per-verb ones: it fills or clears all three
  // slots, and would overwrite them if it came later.
  if (auto r = s->SetColumnStripRegexp(o.strip_columns_regexp); !r)
    return fatal("strip-columns-regexp", o.strip_columns_regexp, r.error());
  struct PerVerb {
    const char* option;
    const std::string* value;
    const char* verb;
  };
  for (const PerVerb& p :
       {PerVerb{"strip-columns-regexp-insert", &o.strip_columns_regexp_insert, "insert"},
        PerVerb{"strip-columns-regexp-select", &o.strip_columns_regexp_select, "select"},
        PerVerb{"strip-columns-regexp-update", &o.strip_columns_regexp_update, "update"}}) {
    // An empty per-verb option means "not given". Passing it on would remove the general
    // expression from that verb.
    if (p.value->empty()) continue;
    if (auto r = s->SetColumnStripRegexp(*p.value, {p.verb}); !r) {
      return fatal(p.option, *p.value, r.error());
    }
  }
  if (!o.digest_protect_regexp.empty()) {
    if (auto r = s->SetPreserveLiteralRegexp(o.digest_protect_regexp); !r)
      return fatal("digest-protect-regexp", o.digest_protect_regexp, r.error());
  }
  if (o.truncate_digests_length > 0) s->SetTruncateDigestsLength(o.truncate_digests_length);
  if (!o.digest_flag_triggers.empty()) s->SetDigestFlagTriggers(*trigger, o.digest_flag_triggers);
  s->SetTagDelimiters(delims);
  s->flags = o.digest_hex_in_object_names ? (BracketNames | QuotedNames)
                                          : (BracketNames | QuotedNames | PlainDigitsInNames);
  return s;
}

}  // namespace zi::digest
