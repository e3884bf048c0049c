#include "log/logfile.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "unit/log/temp_dir.h"

namespace zi::log::logfile {
namespace {

using ::testing::ElementsAre;

// 2024-05-06 07:08:09 UTC.
const base::Time kStart = base::Time(std::chrono::sys_days(std::chrono::year(2024) / 5 / 6)) +
                          std::chrono::hours(7) + std::chrono::minutes(8) + std::chrono::seconds(9);

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteFile(const std::string& path, const std::string& text) { std::ofstream(path) << text; }

std::vector<std::string> DirNames(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename());
  std::sort(names.begin(), names.end());
  return names;
}

class LogfileTest : public ::testing::Test {
 protected:
  std::unique_ptr<Writer> Open(const Options& o) {
    auto w = Writer::New(path_, o, clock_);
    EXPECT_TRUE(w) << w.error().message();
    return w ? std::move(*w) : nullptr;
  }
  zi::testing::TempDir dir_;
  std::string path_ = dir_.File("a.log");
  base::FakeClock clock_{kStart};
};

TEST_F(LogfileTest, AppendsAndCreatesWithMode0640) {
  mode_t old = ::umask(022);
  WriteFile(path_, "old\n");
  ::unlink(path_.c_str());
  auto w = Open({});
  ::umask(old);
  struct stat st;
  ASSERT_EQ(::stat(path_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0640u);
  ASSERT_TRUE(w->Write("one\n"));
  w.reset();
  w = Open({});
  ASSERT_TRUE(w->Write("two\n"));
  EXPECT_EQ(ReadFile(path_), "one\ntwo\n");
}

TEST_F(LogfileTest, OpenErrorNamesThePath) {
  auto w = Writer::New(dir_.File("no/such/dir.log"), {}, clock_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(),
            "open " + dir_.File("no/such/dir.log") + ": No such file or directory");
}

TEST_F(LogfileTest, PlantedLinksAndFifosAreRefused) {
  const std::string target = dir_.File("elsewhere");
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto w = Writer::New(path_, {}, clock_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + path_ + ": is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(target));

  // A FIFO without a reader would block the open, and with one every write.
  const std::string fifo = dir_.File("fifo.log");
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  w = Writer::New(fifo, {}, clock_);
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().message(), "open " + fifo + ": No such device or address");

  // A link swapped in for an open log is not followed on reopening either.
  ::unlink(path_.c_str());
  auto good = Open({});
  ASSERT_TRUE(good->Write("one\n"));
  ::unlink(path_.c_str());
  ASSERT_EQ(::symlink(target.c_str(), path_.c_str()), 0);
  auto r = good->Write("two\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "open " + path_ + ": is a symbolic link");
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(LogfileTest, CloseTwiceIsInvalidAndWriteReopens) {
  auto w = Open({});
  ASSERT_TRUE(w->Close());
  auto again = w->Close();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().message(), "invalid argument");
  ASSERT_TRUE(w->Write("after close\n"));
  EXPECT_EQ(ReadFile(path_), "after close\n");
}

TEST_F(LogfileTest, DeletedOrMovedFileIsRecreated) {
  auto w = Open({});
  ASSERT_TRUE(w->Write("1\n"));
  ASSERT_EQ(::unlink(path_.c_str()), 0);
  ASSERT_TRUE(w->Write("2\n"));
  EXPECT_EQ(ReadFile(path_), "2\n");

  ASSERT_EQ(::rename(path_.c_str(), (path_ + ".moved").c_str()), 0);
  ASSERT_TRUE(w->Write("3\n"));
  EXPECT_EQ(ReadFile(path_), "3\n");
  EXPECT_EQ(ReadFile(path_ + ".moved"), "2\n");
}

TEST_F(LogfileTest, RotationNamesWithinAndAcrossMinutes) {
  auto w = Open({.MaxSize = 10});
  for (const char* m : {"aaaaaaaa\n", "bbbbbbbb\n", "cccccccc\n"}) ASSERT_TRUE(w->Write(m));
  clock_.Advance(std::chrono::seconds(51));  // 07:09:00
  ASSERT_TRUE(w->Write("dddddddd\n"));
  EXPECT_THAT(DirNames(dir_.path()), ElementsAre("a.log", "a.log.20240506.0708",
                                                 "a.log.20240506.0708.1", "a.log.20240506.0709"));
  EXPECT_EQ(ReadFile(path_ + ".20240506.0708"), "aaaaaaaa\n");
  EXPECT_EQ(ReadFile(path_ + ".20240506.0708.1"), "bbbbbbbb\n");
  EXPECT_EQ(ReadFile(path_ + ".20240506.0709"), "cccccccc\n");
  EXPECT_EQ(ReadFile(path_), "dddddddd\n");
}

TEST_F(LogfileTest, ExactlyMaxSizeDoesNotRotate) {
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w->Write("12345"));
  ASSERT_TRUE(w->Write("67890"));
  EXPECT_THAT(DirNames(dir_.path()), ElementsAre("a.log"));
  ASSERT_TRUE(w->Write("x"));
  EXPECT_THAT(DirNames(dir_.path()), ElementsAre("a.log", "a.log.20240506.0708"));
}

TEST_F(LogfileTest, MaxSizeZeroNeverRotates) {
  auto w = Open({});
  std::string big(4096, 'x');
  for (int i = 0; i < 50; ++i) ASSERT_TRUE(w->Write(big));
  EXPECT_THAT(DirNames(dir_.path()), ElementsAre("a.log"));
  EXPECT_EQ(ReadFile(path_).size(), 50u * 4096u);
}

TEST_F(LogfileTest, MessageLargerThanMaxSizeGoesWholeIntoAFreshFile) {
  auto w = Open({.MaxSize = 10});
  ASSERT_TRUE(w->Write("ab\n"));
  const std::string big = "0123456789abcdefghij\n";
  ASSERT_TRUE(w->Write(big));
  EXPECT_EQ(ReadFile(path_ + ".20240506.0708"), "ab\n");
  EXPECT_EQ(ReadFile(path_), big);
}

TEST_F(LogfileTest, MaxBackupsDeletesOldestBeforeRotating) {
  const char* existing[] = {".20240101.0000", ".20240102.0000", ".20240103.0000",
                            ".20240103.0000.1", ".20240104.0000"};
  for (const char* s : existing) WriteFile(path_ + s, s);
  auto w = Open({.MaxSize = 5, .MaxBackups = 5});
  ASSERT_TRUE(w->Write("1234"));
  ASSERT_TRUE(w->Write("5678"));
  EXPECT_THAT(DirNames(dir_.path()),
              ElementsAre("a.log", "a.log.20240102.0000", "a.log.20240103.0000",
                          "a.log.20240103.0000.1", "a.log.20240104.0000", "a.log.20240506.0708"));
}

TEST_F(LogfileTest, FirstRotationContinuesTheNewestBackupOnDisk) {
  // A backup from an earlier run of the process in this same minute.
  WriteFile(path_ + ".20240506.0708.3", "earlier");
  auto w = Open({.MaxSize = 5});
  ASSERT_TRUE(w->Write("1234"));
  ASSERT_TRUE(w->Write("5678"));
  EXPECT_EQ(ReadFile(path_ + ".20240506.0708.4"), "1234");
  EXPECT_EQ(ReadFile(path_ + ".20240506.0708.3"), "earlier");
}

TEST_F(LogfileTest, ListBackupsParsesAndSortsNewestFirst) {
  const std::string base = dir_.File("x[1].log");  // glob characters in the name
  for (const char* s : {".20240101.0000", ".20240101.0000.2", ".20240101.0000.10", ".20231231.2359",
                        ".2024010.00000", ".20240101.0000.x", ".20240101.00000",
                        ".20240101.0000.99999999999", ".2024a101.0000", "-20240101.0000"}) {
    WriteFile(base + s, "");
  }
  WriteFile(dir_.File("x1.log.20250101.0000"), "");  // would match an unescaped pattern
  EXPECT_THAT(ListBackups(base),
              ElementsAre(BackupInfo{"20240101.0000", 10}, BackupInfo{"20240101.0000", 2},
                          BackupInfo{"20240101.0000", 0}, BackupInfo{"20231231.2359", 0}));
  EXPECT_TRUE(ListBackups(dir_.File("none.log")).empty());
  EXPECT_EQ(BackupName("/l/a.log", {"20240101.0000", 0}), "/l/a.log.20240101.0000");
  EXPECT_EQ(BackupName("/l/a.log", {"20240101.0000", 2}), "/l/a.log.20240101.0000.2");
}

// Redirects descriptors 1 and 2 for the test and puts them back afterwards.
class SavedStdio {
 public:
  SavedStdio() : out_(::dup(1)), err_(::dup(2)) {}
  ~SavedStdio() {
    ::dup2(out_, 1);
    ::dup2(err_, 2);
    ::close(out_);
    ::close(err_);
  }

 private:
  int out_, err_;
};

TEST_F(LogfileTest, CapturesStderrAndStdoutAcrossRotation) {
  SavedStdio saved;
  auto w = Open({.MaxSize = 20, .CaptureStderr = true, .CaptureStdout = true});
  ASSERT_EQ(::write(2, "err1\n", 5), 5);
  ASSERT_EQ(::write(1, "out1\n", 5), 5);
  ASSERT_TRUE(w->Write("line-a\n"));
  ASSERT_TRUE(w->Write("line-b-rotates\n"));  // 17 + 15 > 20
  ASSERT_EQ(::write(2, "err2\n", 5), 5);
  EXPECT_EQ(ReadFile(path_ + ".20240506.0708"), "err1\nout1\nline-a\n");
  EXPECT_EQ(ReadFile(path_), "line-b-rotates\nerr2\n");
}

}  // namespace
}  // namespace zi::log::logfile
