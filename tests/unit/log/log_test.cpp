#include "log/log.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "log/fatal.h"
#include "unit/log/temp_dir.h"

namespace zi::log {
namespace {

using ::testing::HasSubstr;
using ::testing::Not;

// 2024-05-06 07:08:09 UTC; the tests run with TZ=UTC so local time is UTC.
const base::Time kStart = base::Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6)) +
                          std::chrono::hours(7) + std::chrono::minutes(8) + std::chrono::seconds(9);

std::string Pid() { return std::to_string(::getpid()); }

class LogTest : public ::testing::Test {
 protected:
  void SetUp() override {
    setenv("TZ", "UTC", 1);
    tzset();
  }
  base::FakeClock clock_{kStart};
};

TEST_F(LogTest, LineFormatPerLevelAndForm) {
  const std::string date = "2024/05/06 07:08:09 ";
  const std::string pid = "pid[" + Pid() + "] ";
  struct Case {
    int level;
    std::function<void()> log;
    std::string want;  // "" when nothing may be written
  } cases[] = {
      {4, [] { Print("text"); }, date + "[INFO] " + pid + "text\n"},
      {4, [] { Println("a", 1, "b"); }, date + "[INFO] " + pid + "a 1 b\n"},
      {4, [] { Printf("%d-%s", 5, "x"); }, date + "[INFO] " + pid + "5-x\n"},
      {4, [] { Print("ends\n"); }, date + "[INFO] " + pid + "ends\n"},
      {3, [] { Warn("a", 1, 2, "b"); }, date + "[WARN] a1 2b\n"},
      {3, [] { Warnln("a", 1, 2, "b"); }, date + "[WARN] a 1 2 b\n"},
      {3, [] { Warnf("%q", "w"); }, date + "[WARN] \"w\"\n"},
      {3, [] { Print("hidden"); }, ""},
      {2, [] { Write(LogLevel::kError, "e", 7); }, date + "[ERROR] e7\n"},
      {2, [] { Warn("hidden"); }, ""},
      {5, [] { Write(LogLevel::kVerbose, "v"); }, date + "[VERBOSE] " + pid + "v\n"},
      {4, [] { Write(LogLevel::kVerbose, "v"); }, ""},
      {6, [] { Debug("d", 1.5); }, date + "[DEBUG] " + pid + "d1.5\n"},
      {6, [] { Debugln("d", 1.5); }, date + "[DEBUG] " + pid + "d 1.5\n"},
      {6, [] { Debugf("%v", std::chrono::seconds(90)); }, date + "[DEBUG] " + pid + "1m30s\n"},
      {5, [] { Debug("hidden"); }, ""},
      {1, [] { Write(LogLevel::kFatal, "f"); }, date + "[FATAL] f\n"},
      {0, [] { Write(LogLevel::kFatal, "f"); }, ""},
      {0, [] { Write(LogLevel::kDisabled, "f"); }, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want + " at level " + std::to_string(c.level));
    ScopedCapture cap(clock_, /*date_prefix=*/true);
    SetLevel(c.level);
    c.log();
    if (c.want.empty()) {
      EXPECT_THAT(cap.Lines(), ::testing::IsEmpty());
    } else {
      EXPECT_THAT(cap.Lines(), ::testing::ElementsAre(c.want));
    }
  }
}

TEST_F(LogTest, SourceSettingAddsCallSiteAfterTheDate) {
  ScopedCapture cap(clock_, true);
  SetLevel(LogLevel::kSource);
  EXPECT_EQ(GetLevel(), LogLevel::kDebug);
  // clang-format off
  Debugf("x=%d", 3); const int line1 = __LINE__;
  Warnln("w"); const int line2 = __LINE__;
  // clang-format on
  EXPECT_THAT(cap.Lines(),
              ::testing::ElementsAre("2024/05/06 07:08:09 log_test.cpp:" + std::to_string(line1) +
                                         ": [DEBUG] pid[" + Pid() + "] x=3\n",
                                     "2024/05/06 07:08:09 log_test.cpp:" + std::to_string(line2) +
                                         ": [WARN] pid[" + Pid() + "] w\n"));
  // Any other level turns the call site off again.
  cap.Clear();
  SetLevel(LogLevel::kDebug);
  Debug("y");
  EXPECT_THAT(cap.Lines(),
              ::testing::ElementsAre("2024/05/06 07:08:09 [DEBUG] pid[" + Pid() + "] y\n"));
}

TEST_F(LogTest, DateFollowsTheClock) {
  ScopedCapture cap(clock_, true);
  clock_.Advance(std::chrono::hours(24 * 240) + std::chrono::milliseconds(999));
  Print("later");
  EXPECT_THAT(cap.Lines(),
              ::testing::ElementsAre("2025/01/01 07:08:09 [INFO] pid[" + Pid() + "] later\n"));
}

TEST_F(LogTest, SetLevelClamps) {
  ScopedCapture cap(clock_);
  struct Case {
    int in;
    LogLevel want;
  } cases[] = {{-5, LogLevel::kDisabled}, {0, LogLevel::kDisabled}, {3, LogLevel::kWarn},
               {6, LogLevel::kDebug},     {7, LogLevel::kDebug},    {99, LogLevel::kDebug}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    SetLevel(c.in);
    EXPECT_EQ(GetLevel(), c.want);
  }
  // 99 clamps to 7, which turns the call site on.
  cap.Clear();
  Debug("d");
  EXPECT_THAT(cap.Text(), HasSubstr("log_test.cpp:"));
}

TEST(LevelName, NamesAndFaultOutsideRange) {
  const char* want[] = {"DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE"};
  for (int i = 0; i < 8; ++i) EXPECT_EQ(LevelName(static_cast<LogLevel>(i)), want[i]);
  EXPECT_THROW(LevelName(static_cast<LogLevel>(8)), base::Fault);
  EXPECT_THROW(LevelName(static_cast<LogLevel>(-1)), base::Fault);
}

TEST_F(LogTest, LoggerValueAndLineFuncForward) {
  ScopedCapture cap(clock_);
  Logger logger;
  logger.Printf("p%d", 1);
  logger.Println("l", 2);
  logger.Warnf("w%s", "3");
  LineAt(LogLevel::kWarn)("whole text");
  LineAt(LogLevel::kDebug)("not at INFO");
  const std::string pid = "pid[" + Pid() + "] ";
  EXPECT_THAT(cap.Lines(),
              ::testing::ElementsAre("[INFO] " + pid + "p1\n", "[INFO] " + pid + "l 2\n",
                                     "[WARN] " + pid + "w3\n", "[WARN] " + pid + "whole text\n"));
}

TEST_F(LogTest, UseLogfileWritesThereAndKeepsDestinationOnError) {
  zi::testing::TempDir dir;
  ScopedCapture cap(clock_, true);
  auto bad = UseLogfile(dir.File("missing/agent.log"), {});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().message(),
            "open " + dir.File("missing/agent.log") + ": No such file or directory");
  Print("still captured");
  EXPECT_EQ(cap.Lines().size(), 1u);

  ASSERT_TRUE(UseLogfile(dir.File("agent.log"), {}));
  Print("to file");
  std::ifstream in(dir.File("agent.log"));
  std::stringstream ss;
  ss << in.rdbuf();
  EXPECT_EQ(ss.str(), "2024/05/06 07:08:09 [INFO] pid[" + Pid() + "] to file\n");
  EXPECT_EQ(cap.Lines().size(), 1u);
}

TEST_F(LogTest, SyslogGetsOneDatagramPerLineWithoutDate) {
  zi::testing::TempDir dir;
  const std::string path = dir.File("log.sock");
  int fd = ::socket(AF_UNIX, SOCK_DGRAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  std::strncpy(addr.sun_path, path.c_str(), sizeof addr.sun_path - 1);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);

  ScopedCapture cap(clock_, true);
  auto bad = UseSyslog("zi", dir.File("nothing.sock"));
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().message(),
              HasSubstr("syslog: connect " + dir.File("nothing.sock") + ": "));

  ASSERT_TRUE(UseSyslog("zi", path));
  SetLevel(LogLevel::kDebug);
  Debugln("first", 1);
  Warn("second");
  char buf[512];
  const std::string head = "<6>May  6 07:08:09 zi[" + Pid() + "]: ";
  ssize_t n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)),
            head + "[DEBUG] pid[" + Pid() + "] first 1\n");
  n = ::recv(fd, buf, sizeof buf, 0);
  ASSERT_GT(n, 0);
  EXPECT_EQ(std::string(buf, static_cast<size_t>(n)), head + "[WARN] pid[" + Pid() + "] second\n");
  EXPECT_TRUE(cap.Lines().empty());
  ::close(fd);
}

class FatalTest : public ::testing::Test {
 protected:
  void SetUp() override { GTEST_FLAG_SET(death_test_style, "threadsafe"); }
};

TEST_F(FatalTest, FatalFormsWriteAndExitWithOne) {
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(LogLevel::kInfo);
        Fatal("bye", 1);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] bye1\n");
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(LogLevel::kWarn);
        Fatalln("bye", 2);
      },
      ::testing::ExitedWithCode(1), "[0-9] \\[FATAL\\] bye 2\n");
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(LogLevel::kDisabled);
        Fatalf("bye %d", 3);
      },
      ::testing::ExitedWithCode(1), Not(HasSubstr("bye")));
  EXPECT_EXIT(
      {
        UseStderr();
        Logger().Fatalln("via", "logger");
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] via logger\n");
}

TEST_F(FatalTest, ExitCodeFormsAlwaysShowThePid) {
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(LogLevel::kWarn);
        log::FatalExitln(3, "no", "token");
      },
      ::testing::ExitedWithCode(3), "\\[FATAL\\] pid\\[[0-9]+\\] no token\n");
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(LogLevel::kFatal);
        log::FatalExitf(7, "fetch %s failed", "config");
      },
      ::testing::ExitedWithCode(7), "\\[FATAL\\] pid\\[[0-9]+\\] fetch config failed\n");
  EXPECT_EXIT(
      {
        UseStderr();
        SetLevel(LogLevel::kDisabled);
        log::FatalExitln(3, "silent");
      },
      ::testing::ExitedWithCode(3), Not(HasSubstr("silent")));
}

// A destination whose write never returns.
class HangingSink : public Sink {
 public:
  base::Result<void> WriteLine(std::string_view) override {
    for (;;) pause();
  }
};

TEST_F(FatalTest, WatchdogExitsWhenTheWriteHangs) {
  EXPECT_EXIT(
      {
        UseSink(std::make_shared<HangingSink>(), false);
        log::FatalExitln(4, "hangs");
      },
      ::testing::ExitedWithCode(4), "");
}

}  // namespace
}  // namespace zi::log
