// The digest normaliser's output pinned byte for byte: every statement of
// golden/statements.txt, and a few long inputs built here, digested under a
// handful of option settings, against golden/digests.txt. Every digest byte
// is part of a query identifier the service already knows, so a change that
// is meant to be invisible (a faster scanner, a tidier rule) must leave this
// file exactly as it is.
//
// ZI_UPDATE_GOLDEN=1 rewrites golden/digests.txt; review the diff before
// committing it.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "digest/digest.h"
#include "digest/mssql.h"
#include "digest/settings.h"

namespace zi::digest {
namespace {

constexpr uint32_t kCollapseAll =
    CollapseSelectColumns | CollapseUpdateColumns | CollapseInsertColumns | CollapseTables;

// One option setting: the agent's digest options, and flags a caller adds to
// the agent's own (collapsing, comment collection) with the tag syntax it
// passes, if any.
struct Setting {
  const char* name;
  void (*options)(StartupOptions&);
  uint32_t extra_flags = 0;
  std::vector<std::string> delimiters;
};

const std::vector<Setting>& Cases() {
  static const std::vector<Setting> settings = {
      {"defaults", [](StartupOptions&) {}},
      {"collapse", [](StartupOptions&) {}, kCollapseAll},
      {"triggers",
       [](StartupOptions& o) {
         o.digest_flag_triggers = {"FROM  orders", "update", "[dbo].[Items]"};
         o.trigger_flags = "both";
       }},
      {"regexps",
       [](StartupOptions& o) {
         o.strip_columns_regexp = "orders|users";
         o.strip_columns_regexp_insert = "audit";
         o.strip_columns_regexp_select = "^select [a-z]";
         o.digest_protect_regexp = "(?i)tmp_[0-9a-f]+|col[0-9]+|id_beef12";
       }},
      {"protect-all", [](StartupOptions& o) { o.digest_protect_regexp = "*"; }},
      {"window-64", [](StartupOptions& o) { o.max_digest_length = 64; }},
      {"no-hex-in-names", [](StartupOptions& o) { o.digest_hex_in_object_names = false; }},
      {"tags-comments-cut",
       [](StartupOptions& o) {
         o.tag_denylist = {"app"};
         o.tag_delimiters = ":,";
         o.digest_stopwords = {" where "};
         o.truncate_digests_length = 100;
       },
       CollectComments},
  };
  return settings;
}

// \\, \t, \n, \r and \xHH for the other bytes outside printable ASCII.
std::string Escape(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  for (unsigned char c : s) {
    if (c == '\\') {
      out += "\\\\";
    } else if (c == '\t') {
      out += "\\t";
    } else if (c == '\n') {
      out += "\\n";
    } else if (c == '\r') {
      out += "\\r";
    } else if (c < 0x20 || c >= 0x7F) {
      out += "\\x";
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    } else {
      out += static_cast<char>(c);
    }
  }
  return out;
}

// The inverse of Escape, which also lets bytes above 0x7E stand for
// themselves (UTF-8 stays readable in the corpus file).
std::string Unescape(std::string_view line) {
  std::string out;
  for (size_t i = 0; i < line.size(); ++i) {
    if (line[i] != '\\') {
      out += line[i];
      continue;
    }
    if (++i == line.size()) throw std::runtime_error("escape at end of line: " + std::string(line));
    switch (line[i]) {
      case '\\':
        out += '\\';
        break;
      case 't':
        out += '\t';
        break;
      case 'n':
        out += '\n';
        break;
      case 'r':
        out += '\r';
        break;
      case 'x': {
        auto nibble = [&](char h) {
          if (h >= '0' && h <= '9') return h - '0';
          if (h >= 'a' && h <= 'f') return h - 'a' + 10;
          throw std::runtime_error("bad \\x escape in: " + std::string(line));
        };
        if (i + 2 >= line.size())
          throw std::runtime_error("short \\x escape in: " + std::string(line));
        out += static_cast<char>(nibble(line[i + 1]) * 16 + nibble(line[i + 2]));
        i += 2;
        break;
      }
      default:
        throw std::runtime_error("unknown escape in: " + std::string(line));
    }
  }
  return out;
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

struct Input {
  std::string text;
  std::string label;  // what the golden file shows instead of a long text
};

std::vector<Input> CorpusStatements() {
  std::vector<Input> inputs;
  std::istringstream in(ReadFile(std::string(ZI_GOLDEN_DIR) + "/statements.txt"));
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    inputs.push_back({Unescape(line), ""});
  }
  return inputs;
}

// Inputs too long for the corpus file, built the same way every run.
std::vector<Input> LongInputs(const std::vector<Input>& corpus) {
  std::vector<Input> inputs;
  inputs.push_back({"", "the empty statement"});
  std::string batch;
  for (size_t i = 0; batch.size() < 70'000; ++i) batch += corpus[i % corpus.size()].text + "; ";
  inputs.push_back({batch, "the corpus statements joined by \"; \""});
  std::string nest;
  while (nest.size() < 65'000) nest += "; (SELECT a IN ((select 1";
  inputs.push_back({nest, "\"; (SELECT a IN ((select 1\" repeated past 65000 bytes"});
  std::string in_list = "SELECT * FROM t WHERE id IN (";
  for (int i = 0; i < 3000; ++i)
    in_list += std::to_string(i * 7919 % 100'000) + (i < 2999 ? ", " : ")");
  inputs.push_back({in_list, "an IN list of 3000 numbers"});
  inputs.push_back(
      {"SELECT '" + std::string(5000, 'x') + "' FROM t WHERE a = 1", "a 5000-byte string literal"});
  inputs.push_back(
      {"SELECT " + std::string(3000, 'c') + "1 FROM t WHERE a = 1", "a 3001-byte name"});
  std::string tagged;
  for (int i = 0; i < 200; ++i)
    tagged += "/* k" + std::to_string(i) + "=v" + std::to_string(i) + " */ ";
  inputs.push_back({tagged + "SELECT 1", "200 tagged block comments before SELECT 1"});
  return inputs;
}

// A field of the golden file: escaped, with a final space written \x20 so
// that no line ends in white space.
std::string Field(std::string_view s) {
  std::string out = Escape(s);
  if (!out.empty() && out.back() == ' ') out.replace(out.size() - 1, 1, "\\x20");
  return out;
}

// One result, tab separated: the digest, then labelled fields for the verb,
// the truncation flag, the collected comments (when any) and each tag (its
// name with `=` escaped, so that the first `=` ends it).
std::string Render(const Result& r, const std::string& comments) {
  std::string line =
      Field(r.digest) + "\tverb=" + Field(r.verb) + "\ttruncated=" + (r.truncated ? "1" : "0");
  if (!comments.empty()) line += "\tcomments=" + Field(comments);
  for (const Tag& t : r.tags) {
    std::string name = Escape(t.Name);
    for (size_t at = name.find('='); at != std::string::npos; at = name.find('=', at))
      name.replace(at, 1, "\\x3d");
    line += "\ttag=" + name + "=" + Field(t.Value);
  }
  return line;
}

std::string DigestAll(const std::vector<Input>& inputs) {
  std::vector<std::vector<std::string>> results(inputs.size());
  for (const Setting& s : Cases()) {
    StartupOptions options;
    s.options(options);
    auto settings = NewSettings(options);
    if (!settings) throw std::runtime_error(s.name + (": " + settings.error().message()));
    for (size_t i = 0; i < inputs.size(); ++i) {
      std::string query = inputs[i].text;
      std::string comments;
      const Result r =
          Digest(query, (*settings)->flags | s.extra_flags, **settings, s.delimiters, &comments);
      results[i].push_back(Render(r, comments));
    }
  }

  std::string out =
      "# Digests of golden/statements.txt and of the long inputs of corpus_test.cpp under each of "
      "its\n"
      "# settings. Per statement, its number and text, then one line per setting:\n"
      "#   "
      "setting<TAB>digest<TAB>verb=V<TAB>truncated=0|1[<TAB>comments=C][<TAB>tag=NAME=VALUE]...\n"
      "# \"=\" stands for the result under defaults. Bytes outside printable ASCII, \\ and a "
      "final\n"
      "# space are escaped (\\xHH, \\\\, \\t, \\n, \\r). Rewritten by ZI_UPDATE_GOLDEN=1.\n";
  for (size_t i = 0; i < inputs.size(); ++i) {
    out += "\n[" + std::to_string(i + 1) + "] ";
    out += inputs[i].label.empty()
               ? Field(inputs[i].text)
               : "(" + inputs[i].label + ", " + std::to_string(inputs[i].text.size()) + " bytes)";
    out += "\n";
    for (size_t k = 0; k < Cases().size(); ++k) {
      out += Cases()[k].name;
      out += "\t";
      out += k > 0 && results[i][k] == results[i][0] ? "=" : results[i][k];
      out += "\n";
    }
  }
  return out;
}

// Compares `got` with the golden file; ZI_UPDATE_GOLDEN=1 rewrites the file.
void ExpectGolden(const std::string& name, const std::string& got) {
  const std::string path = std::string(ZI_GOLDEN_DIR) + "/" + name;
  if (const char* update = std::getenv("ZI_UPDATE_GOLDEN");
      update != nullptr && std::string(update) == "1") {
    std::ofstream(path, std::ios::binary) << got;
  }
  const std::string want = ReadFile(path);
  ASSERT_FALSE(want.empty()) << "missing golden file " << path;
  if (got == want) return;
  // The whole text differs; name the first lines that do, which is what a
  // reader can act on.
  std::istringstream g(got), w(want);
  std::string gl, wl;
  int line = 0, shown = 0;
  while (shown < 5) {
    const bool more_g = static_cast<bool>(std::getline(g, gl));
    const bool more_w = static_cast<bool>(std::getline(w, wl));
    if (!more_g && !more_w) break;
    ++line;
    if (more_g && more_w && gl == wl) continue;
    ++shown;
    ADD_FAILURE() << path << ":" << line << "\n  want: " << (more_w ? wl : "(end of file)")
                  << "\n  got:  " << (more_g ? gl : "(end of output)");
  }
  ADD_FAILURE() << "output differs from " << path << " (" << got.size() << " bytes against "
                << want.size() << ")";
}

TEST(DigestCorpus, EveryStatementUnderEverySettingAsBefore) {
  std::vector<Input> inputs = CorpusStatements();
  ASSERT_GE(inputs.size(), 250u) << "the corpus file was not read whole";
  const std::vector<Input> long_inputs = LongInputs(inputs);
  inputs.insert(inputs.end(), long_inputs.begin(), long_inputs.end());
  ExpectGolden("digests.txt", DigestAll(inputs));
}

}  // namespace
}  // namespace zi::digest
