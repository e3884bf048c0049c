#include "config/derived.h"

#include <gtest/gtest.h>

namespace zi::config {
namespace {

TEST(Derived, NameAndHost) {
  EXPECT_EQ(NameAndHost("zi-zadez-ovurevo", 17), "zi-zadez-ovurevo_17");
}

TEST(Derived, SampleLengths) {
  const struct {
    int max, important, want_max, want_important;
  } cases[] = {
      {100000, 16384, 63488, 63488},  // the ordinary length clamps, the important one follows it
      {8000, 5000, 8000, 8000},       // the important length is never the shorter
      {4096, 16384, 4096, 16384},     // the defaults stay
      {0, 0, 63488, 63488},          {-1, 70000, 63488, 63488},
      {1, 63488, 1, 63488},  // the limits themselves are allowed
      {63489, 1, 63488, 63488},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << c.max << "/" << c.important);
    int max = c.max, important = c.important;
    ClampSampleLengths(max, important);
    EXPECT_EQ(max, c.want_max);
    EXPECT_EQ(important, c.want_important);
  }
}

TEST(Derived, DeadlocksSessionMemory) {
  const struct {
    int in, want;
    const char* warning;  // nullptr: none
  } cases[] = {
      {10, 64, "deadlocks: deadlocks-session-memory 10 KB was reset to the min allowed 64 KB"},
      {-3, 64, "deadlocks: deadlocks-session-memory -3 KB was reset to the min allowed 64 KB"},
      {524289, 524288,
       "deadlocks: deadlocks-session-memory 524289 KB was reset to the max allowed 524288 KB"},
      {64, 64, nullptr},
      {2048, 2048, nullptr},
      {524288, 524288, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto got = ClampDeadlocksSessionMemory(c.in);
    EXPECT_EQ(got.kb, c.want);
    if (c.warning) {
      ASSERT_TRUE(got.warning.has_value());
      EXPECT_EQ(*got.warning, c.warning);
    } else {
      EXPECT_FALSE(got.warning.has_value());
    }
  }
}

TEST(Derived, CleanPath) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"", "."},
      {"/", "/"},
      {"a//b", "a/b"},
      {"/var/run//x/", "/var/run/x"},
      {"/a/./b/../c", "/a/c"},
      {"../a", "../a"},
      {"/../a", "/a"},
      {"a/..", "."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(CleanPath(c.in), c.want);
  }
}

TEST(Derived, ReplaceRunDir) {
  const struct {
    std::vector<std::string> in;
    const char* run_dir;
    std::vector<std::string> want;
  } cases[] = {
      {{"{RUNDIR}/ve-raduravizo/ipc.gob", "127.0.0.1:8034"},
       "/var/run/kestrova",
       {"/var/run/kestrova/ve-raduravizo/ipc.gob", "127.0.0.1:8034"}},
      {{"{RUNDIR}//sock"}, "/tmp/run/", {"/tmp/run/sock"}},
      // Only the first placeholder is replaced.
      {{"{RUNDIR}/a/{RUNDIR}"}, "/r", {"/r/a/{RUNDIR}"}},
      {{"/x{RUNDIR}y"}, "r", {"/x/r/y"}},
      {{}, "/r", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in.empty() ? std::string("(none)") : c.in.front());
    EXPECT_EQ(ReplaceRunDir(c.in, c.run_dir), c.want);
  }
}

TEST(Derived, CredentialsFilePath) {
  EXPECT_EQ(CredentialsFilePath("/etc/kestrova/%t-%h.json", 17, kHostType),
            "/etc/kestrova/mssql-17.json");
  EXPECT_EQ(CredentialsFilePath("%h/%h/%t%t", 5, "mssql"), "5/5/mssqlmssql");
  EXPECT_EQ(CredentialsFilePath("/plain/path.json", 5, "mssql"), "/plain/path.json");
}

TEST(Derived, SampleTextWhitelist) {
  const struct {
    const char* text;
    std::vector<uint64_t> want;
    const char* error;  // nullptr: none
  } cases[] = {
      {"12, 0xZ, 34", {12}, "strconv.ParseUint: parsing \"0xZ\": invalid syntax"},
      // A comma alone does not separate: one item that is neither decimal nor hexadecimal.
      {"12,34", {}, "strconv.ParseUint: parsing \"12,34\": invalid syntax"},
      // Sixteen characters are always hexadecimal.
      {"0000000000000012", {18}, nullptr},
      {"12, 34", {12, 34}, nullptr},
      {"ff, 10", {255, 10}, nullptr},
      // Decimal zero is not taken as decimal; as hexadecimal it is zero too.
      {"0", {0}, nullptr},
      {"ffffffffffffffff", {UINT64_MAX}, nullptr},
      {"18446744073709551616",
       {},
       "strconv.ParseUint: parsing \"18446744073709551616\": value out of range"},
      {"12, ", {12}, "strconv.ParseUint: parsing \"\": invalid syntax"},
      {"+5", {}, "strconv.ParseUint: parsing \"+5\": invalid syntax"},
      {"", {}, nullptr},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = ParseSampleTextWhitelist(c.text);
    EXPECT_EQ(got.ids, c.want);
    if (c.error) {
      ASSERT_TRUE(got.error.has_value());
      EXPECT_EQ(got.error->message(), c.error);
    } else {
      EXPECT_FALSE(got.error.has_value()) << got.error->message();
    }
  }
}

TEST(Derived, SamplingModeLine) {
  const struct {
    SamplingMode mode;
    const char* want;
  } cases[] = {
      {{true, true, true, "https://sg"},
       "Sampling is disabled by default but can be runtime-enabled"},
      {{true, false, true, "https://sg"},
       "Sampling is disabled: Samples will not be sent to the API"},
      {{false, true, true, "https://sg"},
       "Sample text is disabled by default but can be runtime-enabled"},
      {{false, false, true, "https://sg"},
       "Sample text is disabled: Samples will have text stripped before they are sent to the API"},
      {{false, true, false, "https://sg"},
       "Sample text will be sent to Security Gateway at https://sg"},
      {{false, false, false, ""}, ""},
      {{false, true, false, ""}, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(SamplingModeLine(c.mode), c.want);
  }
}

TEST(Derived, Profiling) {
  auto ok = ParseProfiling("heap/30s");
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(ok->type, "heap");
  EXPECT_EQ(ok->interval, std::chrono::seconds(30));

  const struct {
    const char* in;
    const char* error;
  } bad[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': time: invalid duration \"soon\""},
      {"disk/1m", "prof: bad profile type in option 'disk/1m'"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.in);
    auto got = ParseProfiling(c.in);
    ASSERT_FALSE(got.has_value());
    EXPECT_EQ(got.error().message(), c.error);
  }
}

}  // namespace
}  // namespace zi::config
