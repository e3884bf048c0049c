// The logger under many threads: lines are never interleaved or lost, also
// while the log file rotates underneath the writers.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include "log/log.h"
#include "unit/log/temp_dir.h"

namespace zi::log {
namespace {

TEST(LogConcurrency, LinesStayWholeWhileTheFileRotates) {
  zi::testing::TempDir dir;
  setenv("TZ", "UTC", 1);
  tzset();
  base::FakeClock clock;
  ScopedCapture restore(clock,
                        /*date_prefix=*/true);  // puts the previous destination back afterwards
  SetLevel(LogLevel::kInfo);
  ASSERT_TRUE(UseLogfile(dir.File("c.log"), {.MaxSize = 16 * 1024}));

  constexpr int kThreads = 4;
  constexpr int kLines = 2000;
  const std::string pad(40, '.');
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([t, &pad] {
      for (int i = 0; i < kLines; ++i) {
        if (i % 3 == 0) {
          Printf("t%d n%d %s", t, i, pad);
        } else {
          Println(base::Sprint({"t", t}), base::Sprint({"n", i}), pad);
        }
      }
    });
  }
  // Level changes race with the writers; they must be safe, not ordered.
  std::thread setter([] {
    for (int i = 0; i < 200; ++i) SetLevel(LogLevel::kInfo);
  });
  for (auto& th : threads) th.join();
  setter.join();
  UseStderr();

  const std::string head = "2020/01/01 00:00:00 [INFO] pid[" + std::to_string(::getpid()) + "] t";
  std::set<std::pair<int, int>> seen;
  int files = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) {
    ++files;
    std::ifstream in(e.path());
    std::string line;
    while (std::getline(in, line)) {
      ASSERT_EQ(line.rfind(head, 0), 0u) << line;
      int t = -1, i = -1;
      char rest[64] = {};
      ASSERT_EQ(std::sscanf(line.c_str() + head.size(), "%d n%d %63s", &t, &i, rest), 3) << line;
      EXPECT_EQ(rest, pad) << line;
      EXPECT_TRUE(seen.insert({t, i}).second) << "duplicate " << line;
    }
  }
  EXPECT_EQ(seen.size(), static_cast<size_t>(kThreads * kLines));
  EXPECT_GT(files, 10);  // rotation really happened while writing
}

TEST(LogConcurrency, CaptureSinkSeesEveryLineOnce) {
  base::FakeClock clock;
  ScopedCapture cap(clock);
  std::vector<std::thread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([t] {
      for (int i = 0; i < 500; ++i) Warnf("%d:%d", t, i);
    });
  }
  for (auto& th : threads) th.join();
  auto lines = cap.Lines();
  EXPECT_EQ(lines.size(), 2000u);
  std::set<std::string> unique(lines.begin(), lines.end());
  EXPECT_EQ(unique.size(), 2000u);
}

}  // namespace
}  // namespace zi::log
