#include "config/process_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>

namespace zi::config {
namespace {

class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    char tmpl[] = "/tmp/zi-lock-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProcessLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  const std::string lock_dir = dir_ + "/a/b";
  const mode_t old_mask = ::umask(022);
  auto first = AcquireProcessLock(lock_dir, "zi-zadez-ovurevo_17");
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  struct stat st {};
  ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((lock_dir + "/zi-zadez-ovurevo_17").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  auto second = AcquireProcessLock(lock_dir, "zi-zadez-ovurevo_17");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().failure, LockFailure::kHeld);

  // Another host number is another lock.
  auto other = AcquireProcessLock(lock_dir, "zi-zadez-ovurevo_18");
  ASSERT_TRUE(other.has_value()) << other.error().message;

  ::close(*first);
  auto third = AcquireProcessLock(lock_dir, "zi-zadez-ovurevo_17");
  ASSERT_TRUE(third.has_value()) << third.error().message;
  ::close(*third);
  ::close(*other);
}

TEST_F(ProcessLockTest, ExistingDirectoryKeepsItsMode) {
  ASSERT_EQ(::chmod(dir_.c_str(), 0700), 0);
  auto fd = AcquireProcessLock(dir_, "x_1");
  ASSERT_TRUE(fd.has_value()) << fd.error().message;
  struct stat st {};
  ASSERT_EQ(::stat(dir_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ::close(*fd);
}

TEST_F(ProcessLockTest, DirectoryThatCannotBeCreated) {
  const std::string file = dir_ + "/plain";
  std::ofstream(file) << "x";
  const std::string lock_dir = file + "/sub";
  auto fd = AcquireProcessLock(lock_dir, "x_1");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().failure, LockFailure::kDirectory);
  EXPECT_TRUE(
      fd.error().message.starts_with("error creating locking directory (" + lock_dir + "): "))
      << fd.error().message;
}

TEST(SupervisorChild, OnlyANonEmptyValueCounts) {
  const struct {
    const char* value;  // nullptr: unset
    bool want;
  } cases[] = {{nullptr, false}, {"", false}, {"1", true}, {"supervisor", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    if (c.value) {
      ::setenv("__KX_SUPERVISOR", c.value, 1);
    } else {
      ::unsetenv("__KX_SUPERVISOR");
    }
    EXPECT_EQ(IsSupervisorChild(), c.want);
  }
  ::unsetenv("__KX_SUPERVISOR");
}

}  // namespace
}  // namespace zi::config
