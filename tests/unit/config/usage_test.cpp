/*
 * Pins down the help output as text and as JSON, down to padding and escapes. Small offers a
 * nearly empty registry for layout checks, while the shared Registry fixture brings a sensitive
 * option and a hidden one. The tests mostly look for whole lines or entries in the generated text,
 * then compare the printing functions with the text functions. The registry adds options of its
 * own, such as help and config-file, so they appear in the output beside those a test adds.
 */
#include <gtest/gtest.h>

#include "config/config.h"
#include "unit/config/registry_fixture.h"

namespace zi::config {
namespace {

using testing::Registry;

// A registry with only the given options, for layout checks.
struct Small {
  Small() {
    cfg.Name = "tool";
    cfg.Version = config::Version("0.1");
    cfg.Synopsis = "Test tool.\n";
    // The JSON test expects an empty default for config-file, which this line provides.
    cfg.ConfigFile = "";
    cfg.BuildVersion = "0.1 dev abc";
    cfg.SetStdout(out);
  }
  Config cfg;
  std::ostringstream out;
};

TEST(Usage, ColumnsLongNamesAndQuoting) {
  Small s;
  std::string long_name(26, 'n');  // "  -" + 26 + "=" + "\"\"" is 32 characters
  std::string fits(23, 'f');       // 29 characters with its empty default
  std::string edge(24, 'e');       // exactly 30
  std::string a, b, c, quoted = "say \"hi\"\t\\";
  s.cfg.Add(&a, long_name, "long usage");
  s.cfg.Add(&b, fits, "fits usage");
  s.cfg.Add(&c, edge, "edge usage");
  s.cfg.Add(&quoted, "q", "quoted");
  const std::string text = s.cfg.UsageText(false);
  // When the part before the description is longer than 30 characters, the description moves to
  // the next line, indented by 31. Here it is 3 + 26 + 1 + 2 = 32.
  EXPECT_NE(text.find("  -" + long_name + "=\"\"\n" + std::string(31, ' ') + "long usage\n"),
            std::string::npos)
      << text;
  // 29 characters are padded to 30 and followed by one separating space, which makes two spaces.
  // The edge case below has exactly 30 and gets the separator alone.
  EXPECT_NE(text.find("  -" + fits + "=\"\"  fits usage\n"), std::string::npos) << text;
  EXPECT_NE(text.find("  -" + edge + "=\"\" edge usage\n"), std::string::npos) << text;
  // Escapes count toward the width as printed: -q= with its indent takes 5 characters and the
  // quoted value 16, so 21 + 9 reaches 30 before the separator.
  EXPECT_NE(text.find("  -q=\"say \\\"hi\\\"\\t\\\\\"" + std::string(9, ' ') + " quoted\n"),
            std::string::npos)
      << text;
  // In the table of current values, the 26-character name gets one space of padding and one
  // separator, so values start after 3 + 27 + 1 = 31 characters.
  EXPECT_NE(text.find("  -" + long_name + "  \"\"\n"), std::string::npos) << "names pad to 27";
  EXPECT_TRUE(text.starts_with("tool is Test tool.\n\n\n"));
  // The rule of 44 dashes covers those 31 characters and the 13 of the heading Current value.
  EXPECT_NE(
      text.find("\n\n  Flag                         Current value\n" + std::string(44, '-') + "\n"),
      std::string::npos);
}

TEST(Usage, HiddenAndSensitive) {
  Registry r;
  ASSERT_TRUE(r.cfg.Parse({"--api-token=secret-value"}));
  const std::string public_text = r.cfg.UsageText(false);
  const std::string all_text = r.cfg.UsageText(true);
  EXPECT_EQ(public_text.find("tags-old"), std::string::npos);
  // The fixture lists tags-old alone as hidden, so build-version and h are hidden by the registry
  // itself.
  EXPECT_EQ(public_text.find("build-version"), std::string::npos);
  // The equals sign is part of the search, because -h alone would also match -help and -host-id.
  EXPECT_EQ(public_text.find("  -h="), std::string::npos);
  // tags-old shows uuid because it is bound to the same variable as tags.
  EXPECT_NE(all_text.find("  -tags-old=\"uuid\""), std::string::npos);
  EXPECT_NE(all_text.find("  -h=\"false\""), std::string::npos);
  EXPECT_NE(public_text.find("  -api-token                   \"<sensitive>\"\n"),
            std::string::npos);
  // Asking for hidden options must not uncover sensitive values, including one that was just given
  // on the command line.
  EXPECT_EQ(all_text.find("secret-value"), std::string::npos);
}

TEST(Usage, PrintsAndResetsSources) {
  Registry r;
  ASSERT_TRUE(r.cfg.Parse({"--log-dir=/x"}));
  r.cfg.Usage(true);
  EXPECT_EQ(r.out.str(), r.cfg.UsageText(true));
  // The source recorded by Parse is gone afterwards, so code that needs SourceOf has to ask before
  // it calls Usage.
  EXPECT_EQ(r.cfg.SourceOf("log-dir"), "") << "Usage starts with Init";
}

TEST(UsageJSON, CompactIndentedScopesAndEscapes) {
  Small s;
  // Holds characters some JSON writers escape for HTML, then a control character and a byte that
  // is not valid UTF-8.
  std::string html = "<a href=\"x\">&</a>\n\x01\xff";
  std::string line_sep = "a\u2028b";
  bool hidden_flag = false;
  s.cfg.Add(&html, "html", "Tags <b>&</b>");
  s.cfg.Add(&line_sep, "sep", "sep");
  s.cfg.Add(&hidden_flag, "secret", "hidden one");
  s.cfg.hidden.push_back("secret");

  // Options are listed by name, so these four come before html, while parameter-store-prefix and
  // version fall between and after the test's own.
  const std::string own =
      R"({"name":"config-file","description":"Read configuration from this array of files","default":""},)"
      R"({"name":"config-file-strict","description":"Return an error if any of config-file files don't exist or can't be read from","default":"true"},)"
      R"({"name":"help","description":"Show this usage message","default":"false"},)"
      R"({"name":"help-json","description":"Show this usage message as JSON","default":"false"},)";
  EXPECT_EQ(
      s.cfg.UsageJSONText(false, false),
      R"({"name":"tool","version":"0.1","synopsis":"Test tool.\n","buildVersion":"0.1 dev abc","options":[)" +
          own +
          R"({"name":"html","description":"Tags <b>&</b>","default":"<a href=\"x\">&</a>\n\u0001\ufffd"},)"
          R"({"name":"parameter-store-prefix","description":"Parameter store prefixes comma separated","default":""},)"
          R"({"name":"sep","description":"sep","default":"a\u2028b"},)"
          R"({"name":"version","description":"Show version and exit","default":"false"}]})"
          "\n");

  // Including hidden options also adds a scope to entries, public ones as well, so a reader can
  // tell the two kinds apart.
  const std::string all = s.cfg.UsageJSONText(true, false);
  EXPECT_NE(
      all.find(
          R"({"name":"secret","description":"hidden one","default":"false","scope":"hidden"})"),
      std::string::npos);
  EXPECT_NE(
      all.find(
          R"({"name":"help","description":"Show this usage message","default":"false","scope":"public"})"),
      std::string::npos);
  EXPECT_NE(
      all.find(
          R"({"name":"h","description":"Show this usage message","default":"false","scope":"hidden"})"),
      std::string::npos);

  // An empty synopsis drops its key altogether: version is followed directly by buildVersion.
  s.cfg.Synopsis.clear();
  const std::string indented = s.cfg.UsageJSONText(false, true);
  EXPECT_TRUE(indented.starts_with(
      "{\n  \"name\": \"tool\",\n  \"version\": \"0.1\",\n  \"buildVersion\": \"0.1 dev abc\",\n"
      "  \"options\": [\n    {\n      \"name\": \"config-file\",\n"))
      << indented;
  EXPECT_TRUE(indented.ends_with("\"default\": \"false\"\n    }\n  ]\n}\n")) << indented;
  EXPECT_NE(indented.find("\"default\": \"<a href=\\\"x\\\">&</a>\\n\\u0001\\ufffd\""),
            std::string::npos);

  s.cfg.UsageJSON(false, false);
  EXPECT_EQ(s.out.str(), s.cfg.UsageJSONText(false, false));
}

}  // namespace
}  // namespace zi::config
