#include "config/process_lock.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

namespace zi::config {
namespace {

// mkdir -p with mode 0755 for the directories it creates (the umask
// applies); existing directories are left as they are.
std::expected<void, std::string> MkdirAll(const std::string& dir) {
  if (dir.empty()) return std::unexpected(std::string("empty path"));
  std::string prefix;
  size_t i = 0;
  while (i <= dir.size()) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    prefix = dir.substr(0, j);
    i = j + 1;
    if (prefix.empty()) continue;
    if (::mkdir(prefix.c_str(), 0755) != 0 && errno != EEXIST) {
      return std::unexpected("mkdir " + prefix + ": " + std::strerror(errno));
    }
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0)
    return std::unexpected("stat " + dir + ": " + std::strerror(errno));
  if (!S_ISDIR(st.st_mode)) return std::unexpected("mkdir " + dir + ": not a directory");
  return {};
}

// Whether others could swap the lock file under us: the directory must be
// ours (or root's), and group- or world-writable only with the sticky bit.
std::expected<void, std::string> CheckDirectory(const std::string& dir) {
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return std::unexpected(std::string(std::strerror(errno)));
  const uid_t me = ::geteuid();
  if (st.st_uid != me && st.st_uid != 0) {
    return std::unexpected("owned by uid " + std::to_string(st.st_uid) +
                           ", not by this user or root");
  }
  if ((st.st_mode & (S_IWGRP | S_IWOTH)) != 0 && (st.st_mode & S_ISVTX) == 0) {
    return std::unexpected(std::string("writable by group or others without the sticky bit"));
  }
  return {};
}

}  // namespace

bool IsSupervisorChild() {
  const char* v = std::getenv(std::string(kSupervisorEnv).c_str());
  return v != nullptr && *v != '\0';
}

std::expected<int, LockError> AcquireProcessLock(const std::string& dir, std::string_view name) {
  if (auto made = MkdirAll(dir); !made) {
    return std::unexpected(LockError{LockFailure::kDirectory, "error creating locking directory (" +
                                                                  dir + "): " + made.error()});
  }
  if (auto safe = CheckDirectory(dir); !safe) {
    return std::unexpected(
        LockError{LockFailure::kUnsafe, "unsafe locking directory (" + dir + "): " + safe.error()});
  }
  const std::string path = (std::filesystem::path(dir) / std::string(name)).string();
  auto file_error = [&](const std::string& why) {
    return std::unexpected(
        LockError{LockFailure::kFile, "error opening lock file (" + path + "): " + why});
  };
  // O_NONBLOCK: a FIFO planted under the name must not stall the start.
  const int fd = ::open(path.c_str(),
                        O_RDONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0400);
  if (fd < 0) {
    const int err = errno;
    return file_error(err == ELOOP ? "is a symbolic link" : std::strerror(err));
  }
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    const int err = errno;
    ::close(fd);
    return file_error(std::strerror(err));
  }
  if (!S_ISREG(st.st_mode) || st.st_uid != ::geteuid()) {
    ::close(fd);
    return file_error(!S_ISREG(st.st_mode)
                          ? "not a regular file"
                          : "owned by uid " + std::to_string(st.st_uid) + ", not by this user");
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    if (err == EWOULDBLOCK) {
      return std::unexpected(
          LockError{LockFailure::kHeld, "lock " + path + ": " + std::strerror(err)});
    }
    return file_error(std::strerror(err));
  }
  return fd;
}

}  // namespace zi::config
