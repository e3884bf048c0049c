// Differential check of the digest normaliser against its frozen reference
// copy (bench/digest_reference): same digest, verb, tags, comments and
// truncation flag for every input under every configuration below.
//
//   digest_diff [--mutations N] [--seed S] FILE...
//
// A file ending in .sql holds one statement per line; any other file is one
// statement (fuzz seeds). Besides the statements themselves, N mutated
// statements (default 200000) are derived from them with a fixed seed, and
// a few long batches are built by joining statements. Prints the number of
// inputs and configurations, an MD5 over every output of the current
// normaliser (equal before and after a change that keeps the output), and
// the first mismatches; exits 1 on any mismatch.
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <random>
#include <sstream>
#include <string>
#include <vector>

#include <openssl/evp.h>

#include "base/hex.h"
#include "digest/digest.h"
#include "digest/settings.h"
#include "digest_reference/reference.h"

namespace {

using zi::digest::Result;

struct Config {
  const char* name;
  uint32_t flags;
  std::function<void()> setup;  // after ResetSettings
  std::vector<std::string> delimiters;
  bool comments;
};

void Must(const zi::base::Result<void>& r) {
  if (!r) {
    std::fprintf(stderr, "setting failed: %s\n", r.error().message().c_str());
    std::exit(2);
  }
}

std::vector<Config> Configs() {
  using namespace zi::digest;
  const uint32_t names = BracketNames | QuotedNames;
  const uint32_t collapse = CollapseSelectColumns | CollapseUpdateColumns | CollapseInsertColumns;
  return {
      {"agent default", names, [] {}, {}, false},
      {"agent default, comments", names | CollectComments, [] {}, {}, true},
      {"plain digits in names", names | PlainDigitsInNames, [] {}, {}, false},
      {"no name quoting", 0, [] {}, {}, false},
      {"brackets only", BracketNames, [] {}, {}, true},
      {"quoted only", QuotedNames | PlainDigitsInNames, [] {}, {}, false},
      {"short window", names, [] { SetMaxDigestLength(64); }, {}, false},
      {"tiny window", 0, [] { SetMaxDigestLength(7); }, {}, false},
      {"window 300, collapse all", names | collapse | CollapseTables, [] { SetMaxDigestLength(300); }, {}, false},
      {"collapse all", collapse | CollapseTables, [] {}, {}, false},
      {"column expressions",
       names,
       [] {
         Must(SetColumnStripRegexp("orders|users"));
         Must(SetColumnStripRegexp("^insert", {"insert"}));
       },
       {},
       false},
      {"protect expression",
       names,
       [] { Must(SetPreserveLiteralRegexp("[a-z]+_[0-9a-f]+|tmp")); },
       {},
       false},
      {"protect all", names, [] { Must(SetPreserveLiteralRegexp("*")); }, {}, false},
      {"stop words and truncation",
       names,
       [] {
         SetStopWords({"where", " in ("});
         SetTruncateDigestsLength(90);
       },
       {},
       false},
      {"triggers",
       names,
       [] { SetDigestFlagTriggers(kTriggerBoth, {"FROM   orders", "update", "x"}); },
       {},
       false},
      {"tag syntax", names | CollectComments, [] { SetAllowlistedTags({"app", "route"}); }, {":,"}, true},
      {"tag syntax setting",
       names,
       [] {
         delimitersType d;
         Must(d.Set("=,:;"));
         SetTagDelimiters(d);
         SetDenylistedTags({"uuid", "app"});
       },
       {},
       false},
      {"largest window", names | collapse, [] { SetMaxDigestLength(65000); }, {}, false},
  };
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Fragments that steer the scanner into its less common rules.
const char* const kFragments[] = {
    "/*", "*/", "/* app=web route=/x */", "--", "-- c\n", "'", "''", "\\'", "\"", "[", "]", "[a b]", "(", ")",
    "(select ", "(SELECT 1)", ";", "; ", " in (", " IN(", "values (", "VALUES(", "field(", " null", " = NULL",
    " is not null", " true", "=false", "0x1F", "0b10", "1e5", "-.5", "+3", "..", " . ", "_ab1", "abc_f00d",
    "$", "@P1", "N'x'", "x'ff'", "b'01'", "!=", ":=", "<>", "  ", "\t", "\n", "\xa0", "\xff", "\x80", "\0",
    "/*!40101 ", " set ", " where ", " from ", "insert ", "update ", "select ", " join ", " group ",
    "(?)", ",(1,2)", ", ", "1", "12345", "user1", "Id_beef12", "?", "%", "*", "E"};

std::string Mutate(std::mt19937_64& rng, const std::vector<std::string>& pool) {
  auto pick = [&](size_t n) { return static_cast<size_t>(rng() % (n == 0 ? 1 : n)); };
  std::string s = pool[pick(pool.size())];
  const int edits = 1 + static_cast<int>(pick(6));
  for (int e = 0; e < edits; ++e) {
    const size_t at = pick(s.size() + 1);
    switch (pick(7)) {
      case 0:
      case 1:
        s.insert(at, kFragments[pick(std::size(kFragments))]);
        break;
      case 2:
        s.erase(at, pick(12));
        break;
      case 3:
        if (at < s.size()) s[at] = static_cast<char>(rng());
        break;
      case 4: {
        const size_t len = pick(40);
        s.insert(at, s.substr(at, len));
        break;
      }
      case 5:
        s.insert(at, pool[pick(pool.size())].substr(0, pick(200)));
        break;
      default:
        s = s.substr(0, at) + "; " + pool[pick(pool.size())];
        break;
    }
  }
  return s;
}

std::string Render(const Result& r, const std::string& comments) {
  std::string out(r.digest);
  out += '\x1f';
  out += r.verb;
  for (const auto& t : r.tags) {
    out += '\x1e';
    out += t.Name;
    out += '\x1d';
    out += t.Value;
  }
  out += '\x1f';
  out += r.truncated ? '1' : '0';
  out += comments;
  out += '\n';
  return out;
}

}  // namespace

int main(int argc, char** argv) {
  size_t mutations = 200000;
  uint64_t seed = 1;
  std::vector<std::string> inputs;
  for (int i = 1; i < argc; ++i) {
    std::string a = argv[i];
    if (a == "--mutations" && i + 1 < argc) {
      mutations = std::strtoull(argv[++i], nullptr, 10);
    } else if (a == "--seed" && i + 1 < argc) {
      seed = std::strtoull(argv[++i], nullptr, 10);
    } else if (a.size() > 4 && a.ends_with(".sql")) {
      std::istringstream in(ReadFile(a));
      std::string line;
      while (std::getline(in, line)) inputs.push_back(line);
    } else {
      inputs.push_back(ReadFile(a));
    }
  }
  if (inputs.empty()) {
    std::fprintf(stderr, "usage: digest_diff [--mutations N] [--seed S] FILE...\n");
    return 2;
  }
  const std::vector<std::string> pool = inputs;
  std::mt19937_64 rng(seed);
  for (size_t i = 0; i < mutations; ++i) inputs.push_back(Mutate(rng, pool));
  // Long batches: past the largest window, and deep nesting.
  for (int k = 0; k < 4; ++k) {
    std::string batch;
    while (batch.size() < 70000) batch += pool[rng() % pool.size()] + (k % 2 ? " " : "; ");
    inputs.push_back(batch);
  }
  std::string nest;
  while (nest.size() < 65000) nest += "; (SELECT a IN ((select 1";
  inputs.push_back(nest);

  EVP_MD_CTX* md = EVP_MD_CTX_new();
  EVP_DigestInit_ex(md, EVP_md5(), nullptr);
  size_t mismatches = 0, runs = 0;
  const auto configs = Configs();
  for (const auto& c : configs) {
    zi::digest::ResetSettings();
    c.setup();
    for (const auto& in : inputs) {
      std::string a = in, b = in, ca, cb;
      const Result ra = zi::digest::Digest(a, c.flags, c.delimiters, c.comments ? &ca : nullptr);
      const Result rb = zi::digest::reference::Digest(b, c.flags, c.delimiters, c.comments ? &cb : nullptr);
      const std::string oa = Render(ra, ca), ob = Render(rb, cb);
      EVP_DigestUpdate(md, oa.data(), oa.size());
      ++runs;
      if (oa != ob && ++mismatches <= 5) {
        std::printf("MISMATCH [%s]\n  input:     %s\n  current:   %s  reference: %s", c.name, in.c_str(),
                    oa.c_str(), ob.c_str());
      }
    }
  }
  zi::digest::ResetSettings();
  unsigned char sum[EVP_MAX_MD_SIZE];
  unsigned int len = 0;
  EVP_DigestFinal_ex(md, sum, &len);
  EVP_MD_CTX_free(md);
  std::printf("%zu inputs x %zu configurations = %zu runs; outputs md5 %s; mismatches %zu\n", inputs.size(),
              configs.size(), runs, zi::base::Hex(std::span<const unsigned char>(sum, len)).c_str(), mismatches);
  return mismatches == 0 ? 0 : 1;
}
