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
  const std::string path = (std::filesystem::path(dir) / std::string(name)).string();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CREAT | O_CLOEXEC, 0400);
  if (fd < 0) {
    return std::unexpected(
        LockError{LockFailure::kHeld, "open " + path + ": " + std::strerror(errno)});
  }
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    const int err = errno;
    ::close(fd);
    return std::unexpected(
        LockError{LockFailure::kHeld, "lock " + path + ": " + std::strerror(err)});
  }
  return fd;
}

}  // namespace zi::config
