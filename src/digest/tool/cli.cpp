/*
 * A command-line front end that digests statements from a stream and prints one JSON object for
 * each. ParseArgs turns the arguments into Options, NewSettings turns those into Settings, and Run
 * then loops over the input with that one Settings object. Values are parsed in the first step,
 * but regular expressions are compiled only in the second, so a bad flag and a bad expression end
 * with different exit codes. Nothing is read from the input until both steps have succeeded.
 */
#include "digest/tool/cli.h"

#include <charconv>
#include <istream>
#include <nlohmann/json.hpp>
#include <ostream>

#include "base/hash.h"
#include "base/hex.h"
#include "digest/digest.h"
#include "digest/mssql.h"

namespace zi::digest::cli {
namespace {

constexpr const char* kUsage = R"(Usage: zi-digest [options] < statements

Reads SQL statements from standard input, one per line, and prints one JSON
object per statement:
  {"digest":..., "verb":..., "id":"<16 hex digits>", "tags":[{"name":..,"value":..}], "truncated":bool}

  -0                      statements are separated by NUL bytes instead of line feeds
  --comments              also print the comment text collected with CollectComments
  --max-digest-length N   (2048)
  --digest-protect-regexp RE
  --strip-columns-regexp RE, --strip-columns-regexp-insert RE,
  --strip-columns-regexp-select RE, --strip-columns-regexp-update RE
  --digest-flag-triggers a,b,...
  --trigger-flags collapse-columns|collapse-tables|both   (collapse-columns)
  --digest-stopwords a,b,...
  --truncate-digests-length N   (0)
  --digest-hex-in-object-names[=true|false]   (true)
  --tag-delimiters XY     ("= ")
  --tag-denylist a,b,...  ("uuid"; also --tag-blacklist)
  --tag-allowlist a,b,...
)";

// Wraps a bare reason such as "parse error" with the flag and the value, so the parsers below need
// not know which flag they serve: invalid value "x" for flag -max-digest-length: parse error.
base::Error ValueError(const std::string& value, const std::string& name, const std::string& why) {
  return base::Error("invalid value \"" + value + "\" for flag -" + name + ": " + why,
                     base::ErrorKind::kInvalidArgument);
}

// Go's strconv.ParseInt(s, 0, 64).
base::Result<int64_t> ParseInt(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  // A prefix picks the base: "0x1F" is 31, "0b101" is 5 and "010" is 8. A lone "0" has no second
  // byte and stays decimal.
  if (s.size() > 1 && s[0] == '0') {
    // Setting bit 0x20 lower-cases an ASCII letter, so "0X" and "0x" are treated alike.
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x')
      base = 16, s.remove_prefix(2);
    else if (p == 'o')
      base = 8, s.remove_prefix(2);
    else if (p == 'b')
      base = 2, s.remove_prefix(2);
    else
      base = 8, s.remove_prefix(1);
  }
  std::string digits;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '_' && base != 10 && i > 0 && i + 1 < s.size() && s[i - 1] != '_') continue;
    digits += s[i];
  }
  if (digits.empty()) return base::Fail("parse error");
  // The magnitude is parsed unsigned, because that of the smallest int64_t does not fit the signed
  // type.
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec == std::errc::result_out_of_range) return base::Fail("value out of range");
  // from_chars stops at the first byte it can't use and still reports success, so the end pointer
  // must be checked too; otherwise "12k" would pass as 12.
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return base::Fail("parse error");
  // The negative side reaches one further: -9223372036854775808 is accepted, 9223372036854775808
  // is not.
  if (v > (neg ? uint64_t{1} << 63 : (uint64_t{1} << 63) - 1))
    return base::Fail("value out of range");
  // Negating in unsigned arithmetic wraps without overflow, even for 2^63.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

// The match is exact, so "yes" or "tRUE" is a parse error.
base::Result<bool> ParseBool(std::string_view s) {
  for (auto t : {"1", "t", "T", "TRUE", "true", "True"})
    if (s == t) return true;
  for (auto f : {"0", "f", "F", "FALSE", "false", "False"})
    if (s == f) return false;
  return base::Fail("parse error");
}

// A comma-separated list: empty items dropped, no trimming.
base::Result<std::vector<std::string>> ParseList(std::string_view s) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t comma = s.find(',', start);
    // The last item has no comma after it and takes the rest of the text. With no comma at all,
    // the whole text is the one item.
    std::string_view item =
        s.substr(start, comma == std::string_view::npos ? std::string_view::npos : comma - start);
    if (!item.empty()) out.emplace_back(item);
    if (comma == std::string_view::npos) break;
    start = comma + 1;
  }
  // A text with no items, such as "" or ",,", is an error instead of an empty list.
  if (out.empty()) return base::Fail("empty list");
  return out;
}

}  // namespace

// Reads the arguments from left to right and stops at the first error. A repeated option
// overwrites its earlier value; lists are replaced, not joined.
base::Result<Options> ParseArgs(const std::vector<std::string>& args) {
  Options o;
  auto& d = o.digest;
  for (size_t i = 0; i < args.size(); ++i) {
    std::string a = args[i];
    if (a == "--") break;
    if (a.size() < 2 || a[0] != '-')
      return base::Fail("unexpected argument: " + a, base::ErrorKind::kInvalidArgument);
    // One dash and two dashes mean the same, so "-comments" and "--comments" both work.
    std::string name = a.substr(a[1] == '-' ? 2 : 1);
    std::optional<std::string> value;
    // Only the first equals sign splits, so the value may contain more of them:
    // "--tag-delimiters==," gives the value "=,".
    if (size_t eq = name.find('='); eq != std::string::npos) {
      value = name.substr(eq + 1);
      name.resize(eq);
    }
    // These flags take a value only after an equals sign. In "--comments false" the second word is
    // not consumed and fails as an unexpected argument.
    if (name == "0" || name == "comments" || name == "digest-hex-in-object-names" || name == "h" ||
        name == "help") {
      bool v = true;
      if (value) {
        auto b = ParseBool(*value);
        if (!b) return std::unexpected(ValueError(*value, name, b.error().message()));
        v = *b;
      }
      if (name == "0")
        o.nul_separated = v;
      else if (name == "comments")
        o.comments = v;
      else if (name == "digest-hex-in-object-names")
        d.digest_hex_in_object_names = v;
      else
        o.help = v;
      continue;
    }
    static const char* kKnown[] = {"max-digest-length",
                                   "digest-protect-regexp",
                                   "strip-columns-regexp",
                                   "strip-columns-regexp-insert",
                                   "strip-columns-regexp-select",
                                   "strip-columns-regexp-update",
                                   "digest-flag-triggers",
                                   "trigger-flags",
                                   "digest-stopwords",
                                   "truncate-digests-length",
                                   "tag-delimiters",
                                   "tag-denylist",
                                   "tag-blacklist",
                                   "tag-allowlist"};
    // Checked before a value is fetched, so a misspelt flag at the end of the line is reported as
    // unknown, not as lacking an argument.
    if (std::find(std::begin(kKnown), std::end(kKnown), name) == std::end(kKnown))
      return base::Fail("flag provided but not defined: -" + name,
                        base::ErrorKind::kInvalidArgument);
    if (!value) {
      if (i + 1 >= args.size())
        return base::Fail("flag needs an argument: -" + name, base::ErrorKind::kInvalidArgument);
      // The next argument is taken whatever it looks like, so "--max-digest-length -1" passes -1.
      // Advancing i keeps it from being read again as a flag.
      value = args[++i];
    }
    const std::string& v = *value;
    auto fail = [&](const base::Error& e) {
      return std::unexpected(ValueError(v, name, e.message()));
    };
    // Range limits are not applied here; the Settings setters clamp the number later.
    if (name == "max-digest-length" || name == "truncate-digests-length") {
      auto n = ParseInt(v);
      if (!n) return fail(n.error());
      (name == "max-digest-length" ? d.max_digest_length : d.truncate_digests_length) = *n;
    } else if (name == "digest-protect-regexp") {
      d.digest_protect_regexp = v;
    } else if (name == "strip-columns-regexp") {
      d.strip_columns_regexp = v;
    } else if (name == "strip-columns-regexp-insert") {
      d.strip_columns_regexp_insert = v;
    } else if (name == "strip-columns-regexp-select") {
      d.strip_columns_regexp_select = v;
    } else if (name == "strip-columns-regexp-update") {
      d.strip_columns_regexp_update = v;
    } else if (name == "trigger-flags") {
      // Only checked here, so that the error names the flag. The word itself is stored, and
      // NewSettings maps it to its code again.
      auto code = TriggerFlagsCode(v);
      if (!code) return fail(code.error());
      d.trigger_flags = v;
    } else if (name == "tag-delimiters") {
      // The temporary only validates the length. The raw text is stored, and NewSettings expands a
      // single byte such as ":" to ": ".
      DelimitersType t;
      if (auto r = t.Set(v); !r) return fail(r.error());
      d.tag_delimiters = v;
    } else {
      // The names left over are the list options. The final else below serves both spellings of
      // the deny list, and the given list replaces the default "uuid".
      auto list = ParseList(v);
      if (!list) return fail(list.error());
      if (name == "digest-flag-triggers")
        d.digest_flag_triggers = *list;
      else if (name == "digest-stopwords")
        d.digest_stopwords = *list;
      else if (name == "tag-allowlist")
        d.tag_allowlist = *list;
      else
        d.tag_denylist = *list;
    }
  }
  return o;
}

// Returns 2 with the usage text for bad arguments, 1 for settings that can't be built, and 0
// otherwise.
int Run(const std::vector<std::string>& args, std::istream& in, std::ostream& out,
        std::ostream& err) {
  auto parsed = ParseArgs(args);
  if (!parsed) {
    err << parsed.error().message() << "\n" << kUsage;
    return 2;
  }
  // Help is honoured only when all the arguments parsed, and before any expression is compiled.
  if (parsed->help) {
    out << kUsage;
    return 0;
  }
  auto settings = NewSettings(parsed->digest);
  if (!settings) {
    err << settings.error().message() << "\n";
    return 1;
  }
  const char sep = parsed->nul_separated ? '\0' : '\n';
  std::string stmt, copy, comments;
  // A last statement without a closing separator is still processed. An empty line counts as a
  // statement and gets its own object, which keeps output lines in step with input lines.
  while (std::getline(in, stmt, sep)) {
    // Taken before the first Digest call, so the comment pass below starts from the text as it was
    // read. The copy is skipped when comments are not wanted.
    if (parsed->comments) copy = stmt;
    digest::Result res = digest::Digest(stmt, **settings);
    nlohmann::ordered_json j;
    j["digest"] = std::string(res.digest);
    j["verb"] = res.verb;
    // Derived from the digest text alone, so statements with equal digests share an id.
    j["id"] = base::Hex64(base::QueryId(res.digest));
    j["tags"] = nlohmann::ordered_json::array();
    for (const auto& t : res.tags) j["tags"].push_back({{"name", t.Name}, {"value", t.Value}});
    j["truncated"] = res.truncated;
    if (parsed->comments) {
      // A separate pass, because CollectComments is passed in place of the configured switches.
      // Its returned digest is ignored, and the one printed comes from the first call.
      digest::Digest(copy, CollectComments, **settings, {}, &comments);
      j["comments"] = comments;
    }
    // Indent -1 keeps each object on one line. With the default strict handler, dump throws on
    // invalid UTF-8; the replace handler writes U+FFFD instead, so one odd statement does not end
    // the run.
    out << j.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace) << "\n";
  }
  return 0;
}

}  // namespace zi::digest::cli
