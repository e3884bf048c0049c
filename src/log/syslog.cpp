#include "log/syslog.h"

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <ctime>

#include "base/format.h"

namespace zi::log {
namespace {

constexpr int kPriority = 0 /* kern */ | 6 /* info */;

std::string LocalStamp(base::Time now) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%b %e %H:%M:%S", &tm);
  return buf;
}

}  // namespace

SyslogSink::SyslogSink(std::string tag, std::string socket_path, base::Clock& clock)
    : tag_(tag.empty() ? std::string(program_invocation_short_name) : std::move(tag)),
      socket_path_(std::move(socket_path)),
      clock_(clock) {}

SyslogSink::~SyslogSink() {
  if (fd_ >= 0) ::close(fd_);
}

base::Result<std::unique_ptr<SyslogSink>> SyslogSink::New(const std::string& tag,
                                                          const std::string& socket_path,
                                                          base::Clock& clock) {
  std::unique_ptr<SyslogSink> s(new SyslogSink(tag, socket_path, clock));
  if (auto r = s->Connect(); !r) return std::unexpected(r.error());
  return s;
}

base::Result<void> SyslogSink::Connect() {
  if (fd_ >= 0) ::close(fd_);
  fd_ = -1;
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (socket_path_.size() >= sizeof addr.sun_path) {
    return base::Fail("syslog: connect " + socket_path_ + ": path too long",
                      base::ErrorKind::kInvalidArgument);
  }
  std::memcpy(addr.sun_path, socket_path_.data(), socket_path_.size());
  int err = 0;
  for (int type : {SOCK_DGRAM, SOCK_STREAM}) {
    int fd = ::socket(AF_UNIX, type | SOCK_CLOEXEC, 0);
    if (fd < 0) {
      err = errno;
      continue;
    }
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      fd_ = fd;
      return {};
    }
    err = errno;
    ::close(fd);
  }
  return base::Fail("syslog: connect " + socket_path_ + ": " + std::strerror(err),
                    base::ErrorKind::kIo, err);
}

bool SyslogSink::Send(const std::string& msg) {
  if (fd_ < 0) return false;
  const char* p = msg.data();
  size_t left = msg.size();
  while (left > 0) {
    ssize_t n = ::send(fd_, p, left, MSG_NOSIGNAL);
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    p += n;
    left -= static_cast<size_t>(n);
  }
  return true;
}

base::Result<void> SyslogSink::WriteLine(std::string_view line) {
  std::string msg =
      base::Sprintf("<%d>%s %s[%d]: ", kPriority, LocalStamp(clock_.Now()), tag_, ::getpid());
  msg += line;
  if (msg.empty() || msg.back() != '\n') msg.push_back('\n');
  if (Send(msg)) return {};
  if (auto r = Connect(); !r) return r;
  if (Send(msg)) return {};
  int err = errno;
  return base::Fail("syslog: send " + socket_path_ + ": " + std::strerror(err),
                    base::ErrorKind::kIo, err);
}

}  // namespace zi::log
