/*
 * Exercises AcquireProcessLock on real files below a temporary directory: exclusion between
 * holders, modes of what it creates, and refusal of directories or files that others could
 * control. Success yields a file descriptor, and closing it releases the lock, so each test closes
 * what it acquired. Failure yields a LockFailure kind with a message; the kind tells a lock that
 * is held from a directory or file that was refused. The last test is separate and checks how an
 * environment variable marks a supervisor's child.
 */
#include "config/process_lock.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>

namespace zi::config {
namespace {

// Gives each test a directory of its own, so lock files, planted entries and changed modes do not
// reach the next test.
class ProcessLockTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp replaces the X characters in place, so this has to be a writable array and not a
    // pointer to a literal.
    char tmpl[] = "/tmp/zi-lock-test-XXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    dir_ = tmpl;
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }
  std::string dir_;
};

TEST_F(ProcessLockTest, SecondHolderIsRefusedUntilTheFirstLetsGo) {
  // Neither a nor b exists yet, so the call has to create both levels.
  const std::string lock_dir = dir_ + "/a/b";
  // The modes checked below depend on the umask, so it is pinned for the call. It is put back
  // before the first ASSERT, which would otherwise return early and leave the changed mask to
  // later tests.
  const mode_t old_mask = ::umask(022);
  auto first = AcquireProcessLock(lock_dir, "zi-zadez-ovurevo_17");
  ::umask(old_mask);
  ASSERT_TRUE(first.has_value()) << first.error().message;

  struct stat st {};
  ASSERT_EQ(::stat(lock_dir.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  ASSERT_EQ(::stat((lock_dir + "/zi-zadez-ovurevo_17").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0400u);

  // Both attempts come from the same process. A refusal therefore needs a lock tied to the open
  // file; a classic fcntl record lock belongs to the process and would not conflict here.
  auto second = AcquireProcessLock(lock_dir, "zi-zadez-ovurevo_17");
  ASSERT_FALSE(second.has_value());
  EXPECT_EQ(second.error().failure, LockFailure::kHeld);

  // Another host number is another lock.
  auto other = AcquireProcessLock(lock_dir, "zi-zadez-ovurevo_18");
  ASSERT_TRUE(other.has_value()) << other.error().message;

  ::close(*first);
  // Closing the first descriptor is enough to free the name, although the lock file was not
  // removed by the test.
  auto third = AcquireProcessLock(lock_dir, "zi-zadez-ovurevo_17");
  ASSERT_TRUE(third.has_value()) << third.error().message;
  ::close(*third);
  ::close(*other);
}

TEST_F(ProcessLockTest, ExistingDirectoryKeepsItsMode) {
  // 0700 differs from the 0755 of a newly created directory, so a call that set the mode again
  // would be noticed.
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
  // A path below a regular file cannot be created even by root, so this case works whichever user
  // runs the tests.
  const std::string lock_dir = file + "/sub";
  auto fd = AcquireProcessLock(lock_dir, "x_1");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().failure, LockFailure::kDirectory);
  // The rest of the message is the reason for the failure, so just the fixed beginning is
  // compared.
  EXPECT_TRUE(
      fd.error().message.starts_with("error creating locking directory (" + lock_dir + "): "))
      << fd.error().message;
}

TEST_F(ProcessLockTest, DirectoryOthersCouldWriteIsRefused) {
  // Group or other write permission is accepted when the sticky bit is set, because users then
  // cannot remove or rename each other's files. Hence 01777 and 01770 pass while 0777 and 0770
  // fail. In 0703 the last digit is write plus search for others, which is enough for refusal.
  const struct {
    mode_t mode;
    bool ok;
  } cases[] = {
      {0700, true},  {0755, true},  {01777, true}, {01770, true},
      {0777, false}, {0770, false}, {0703, false},
  };
  for (const auto& c : cases) {
    // The mode is traced in decimal, so 0777 shows as 511.
    SCOPED_TRACE(c.mode);
    ASSERT_EQ(::chmod(dir_.c_str(), c.mode), 0);
    auto fd = AcquireProcessLock(dir_, "x_1");
    if (c.ok) {
      ASSERT_TRUE(fd.has_value()) << fd.error().message;
      ::close(*fd);
      continue;
    }
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().failure, LockFailure::kUnsafe);
    EXPECT_EQ(fd.error().message, "unsafe locking directory (" + dir_ +
                                      "): writable by group or others without the sticky bit");
  }
}

TEST_F(ProcessLockTest, PlantedFilesAreRefusedNotReportedAsAnotherInstance) {
  const std::string target = dir_ + "/target";
  struct Case {
    std::string name;
    std::function<void(const std::string&)> plant;
    std::string why;
  };
  // The link points to a name that does not exist, so an open that followed it and created files
  // would leave a target behind. A plain open of the fifo for reading could wait for a writer, so
  // that row also shows that the call returns.
  const Case cases[] = {
      {"symlink", [&](const std::string& p) { ASSERT_EQ(::symlink(target.c_str(), p.c_str()), 0); },
       "is a symbolic link"},
      {"fifo", [](const std::string& p) { ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0); },
       "not a regular file"},
      {"directory", [](const std::string& p) { ASSERT_EQ(::mkdir(p.c_str(), 0700), 0); },
       "Is a directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = dir_ + "/" + c.name + "_1";
    c.plant(path);
    auto fd = AcquireProcessLock(dir_, c.name + "_1");
    ASSERT_FALSE(fd.has_value());
    EXPECT_EQ(fd.error().failure, LockFailure::kFile);
    EXPECT_EQ(fd.error().message, "error opening lock file (" + path + "): " + c.why);
  }
  // Shows that the symbolic link was refused without being followed.
  EXPECT_FALSE(std::filesystem::exists(target));
}

TEST_F(ProcessLockTest, OwnersOtherThanThisUserOrRootAreRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to hand files to another user";
  const uid_t other = 65534;
  // A lock file someone else made (they could hold its lock for ever).
  const std::string path = dir_ + "/x_1";
  std::ofstream(path) << "";
  ASSERT_EQ(::chown(path.c_str(), other, other), 0);
  auto fd = AcquireProcessLock(dir_, "x_1");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().failure, LockFailure::kFile);
  EXPECT_EQ(fd.error().message,
            "error opening lock file (" + path + "): owned by uid 65534, not by this user");
  // A directory that belongs to someone else.
  const std::string theirs = dir_ + "/theirs";
  ASSERT_EQ(::mkdir(theirs.c_str(), 0755), 0);
  ASSERT_EQ(::chown(theirs.c_str(), other, other), 0);
  // Reusing fd loses no descriptor, because the refused call above left it holding an error.
  fd = AcquireProcessLock(theirs, "x_1");
  ASSERT_FALSE(fd.has_value());
  EXPECT_EQ(fd.error().failure, LockFailure::kUnsafe);
  EXPECT_EQ(fd.error().message, "unsafe locking directory (" + theirs +
                                    "): owned by uid 65534, not by this user or root");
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
