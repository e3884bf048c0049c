#include "log/logfile.h"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <ctime>

namespace zi::log::logfile {
namespace {

std::string Reason(int err) { return std::strerror(err); }

// Escapes glob metacharacters so that a log path containing them names
// itself only.
std::string GlobEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '*' || c == '?' || c == '[' || c == ']' || c == '\\') out.push_back('\\');
    out.push_back(c);
  }
  return out;
}

bool AllDigits(std::string_view s) {
  return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Parses "YYYYMMDD.HHMM" or "YYYYMMDD.HHMM.N".
std::optional<BackupInfo> ParseSuffix(std::string_view rest) {
  if (rest.size() < 13 || rest[8] != '.' || !AllDigits(rest.substr(0, 8)) ||
      !AllDigits(rest.substr(9, 4))) {
    return std::nullopt;
  }
  BackupInfo b{std::string(rest.substr(0, 13)), 0};
  if (rest.size() == 13) return b;
  if (rest[13] != '.' || !AllDigits(rest.substr(14))) return std::nullopt;
  std::string_view num = rest.substr(14);
  auto [ptr, ec] = std::from_chars(num.data(), num.data() + num.size(), b.index);
  if (ec != std::errc() || ptr != num.data() + num.size()) return std::nullopt;
  return b;
}

std::string UtcStamp(base::Time now) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  struct tm tm;
  gmtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d.%H%M", &tm);
  return buf;
}

}  // namespace

std::string BackupName(const std::string& path, const BackupInfo& b) {
  std::string name = path + "." + b.ts;
  if (b.index >= 1) {
    name += '.';
    name += std::to_string(b.index);
  }
  return name;
}

std::vector<BackupInfo> ListBackups(const std::string& path) {
  std::vector<BackupInfo> out;
  std::string pattern = GlobEscape(path) + ".????????.????*";
  glob_t g{};
  if (glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) {
      std::string_view match = g.gl_pathv[i];
      if (match.size() <= path.size() + 1) continue;
      if (auto b = ParseSuffix(match.substr(path.size() + 1))) out.push_back(std::move(*b));
    }
  }
  globfree(&g);
  std::sort(out.begin(), out.end(), [](const BackupInfo& a, const BackupInfo& b) {
    if (a.ts != b.ts) return a.ts > b.ts;
    return a.index > b.index;
  });
  return out;
}

Writer::Writer(std::string path, const Options& options, base::Clock& clock)
    : path_(std::move(path)), options_(options), clock_(clock) {}

Writer::~Writer() { CloseFd(); }

base::Result<std::unique_ptr<Writer>> Writer::New(const std::string& path, const Options& options,
                                                  base::Clock& clock) {
  std::unique_ptr<Writer> w(new Writer(path, options, clock));
  if (auto r = w->Open(); !r) return std::unexpected(r.error());
  return w;
}

void Writer::CloseFd() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
}

base::Result<void> Writer::Open() {
  // A symbolic link planted under the log's name would have the agent write
  // (and rotate) wherever it points, and a FIFO would stall every log line:
  // neither is opened.
  int fd =
      ::open(path_.c_str(),
             O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW | O_NOCTTY | O_NONBLOCK, 0640);
  if (fd < 0) {
    int err = errno;
    if (err == ELOOP) {
      return base::Fail("open " + path_ + ": is a symbolic link", base::ErrorKind::kIo, err);
    }
    return base::Fail("open " + path_ + ": " + Reason(err), base::ErrorKind::kIo, err);
  }
  struct stat st;
  if (::fstat(fd, &st) != 0) {
    int err = errno;
    ::close(fd);
    return base::Fail("stat " + path_ + ": " + Reason(err), base::ErrorKind::kIo, err);
  }
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return base::Fail("open " + path_ + ": not a regular file", base::ErrorKind::kIo);
  }
  // Writes block as usual; O_NONBLOCK was only for the open.
  ::fcntl(fd, F_SETFL, O_APPEND);
  fd_ = fd;
  dev_ = st.st_dev;
  ino_ = st.st_ino;
  // A failed capture leaves that descriptor where it was; the log itself
  // still works, so it is not worth losing the message over.
  if (options_.CaptureStderr) ::dup2(fd_, STDERR_FILENO);
  if (options_.CaptureStdout) ::dup2(fd_, STDOUT_FILENO);
  return {};
}

base::Result<void> Writer::CheckFile(size_t n) {
  if (fd_ >= 0) {
    struct stat st;
    if (::stat(path_.c_str(), &st) != 0 || st.st_dev != dev_ || st.st_ino != ino_) {
      CloseFd();
    } else if (options_.MaxSize > 0 && st.st_size + static_cast<int64_t>(n) > options_.MaxSize) {
      CloseFd();
      Rotate(clock_.Now());
    }
  }
  if (fd_ < 0) return Open();
  return {};
}

void Writer::Rotate(base::Time now) {
  std::vector<BackupInfo> backups;
  bool listed = false;
  if (options_.MaxBackups >= 1) {
    backups = ListBackups(path_);
    listed = true;
    size_t keep = static_cast<size_t>(options_.MaxBackups) - 1;
    // Failures leave an old backup behind; there is nowhere to report them.
    for (size_t i = keep; i < backups.size(); ++i) ::unlink(BackupName(path_, backups[i]).c_str());
  }
  std::string ts = UtcStamp(now);
  if (!last_backup_) {
    if (!listed) backups = ListBackups(path_);
    last_backup_ = backups.empty() ? BackupInfo{} : backups.front();
  }
  std::string name = path_ + "." + ts;
  if (ts == last_backup_->ts) {
    ++last_backup_->index;
    name += '.';
    name += std::to_string(last_backup_->index);
  } else {
    last_backup_ = BackupInfo{ts, 0};
  }
  // On failure the same file is reopened and rotation is tried again later.
  ::rename(path_.c_str(), name.c_str());
}

base::Result<void> Writer::Write(std::string_view bytes) {
  if (auto r = CheckFile(bytes.size()); !r) return r;
  const char* p = bytes.data();
  size_t left = bytes.size();
  while (left > 0) {
    ssize_t n = ::write(fd_, p, left);
    if (n < 0) {
      if (errno == EINTR) continue;
      int err = errno;
      return base::Fail("write " + path_ + ": " + Reason(err), base::ErrorKind::kIo, err);
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return {};
}

base::Result<void> Writer::Close() {
  if (fd_ < 0) return base::Fail("invalid argument", base::ErrorKind::kInvalidArgument);
  CloseFd();
  return {};
}

}  // namespace zi::log::logfile
