/*
 * Runs a shell command, collects its standard output through a pipe under one deadline and a size
 * cap, and turns the printed JSON into credentials. Run deals with the process and returns text
 * only after end of file and a zero exit status; RunCredentialProcess then checks and reads that
 * text. If Run returns early while the shell is not yet reaped, the Child destructor kills the
 * process group and waits for the shell, so no zombie stays behind.
 */
#include "aws/process_credentials.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <nlohmann/json.hpp>
#include <thread>

#include "aws/query.h"

extern char** environ;

namespace zi::aws {

namespace {

using SteadyClock = std::chrono::steady_clock;

// Keeps sub-second limits exact: 60000 ms reads "60 s", 2500 ms reads "2500 ms".
std::string Seconds(base::Duration d) {
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + " s";
  return std::to_string(ms) + " ms";
}

// Owns the child until it has been reaped: killing its whole group first
// when it is still running.
class Child {
 public:
  explicit Child(pid_t pid) : pid_(pid) {}
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  ~Child() {
    // pid_ is positive only until the child is reaped. Afterwards the system may reuse the number,
    // so it must be neither signalled nor waited for.
    if (pid_ > 0) {
      Kill();
      int status = 0;
      while (waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
    }
  }

  // A negative pid addresses a whole group. This works because the spawn makes the shell leader of
  // a group numbered like its own pid.
  void Kill() { kill(-pid_, SIGKILL); }

  // The exit status once the child has ended; nullopt while it runs.
  std::optional<int> TryWait() {
    int status = 0;
    pid_t r;
    do {
      r = waitpid(pid_, &status, WNOHANG);
    } while (r < 0 && errno == EINTR);
    if (r == 0) return std::nullopt;
    pid_ = -1;
    // A real wait status is not negative, so Run can tell a failed wait from an exit.
    if (r < 0) return -1;
    // The group may hold children it left behind; they are not waited for.
    return status;
  }

 private:
  pid_t pid_;
};

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) close(fd);
  }
};

base::Result<std::string> Run(const std::string& command, const ProcessLimits& limits) {
  int fds[2];
  // Close-on-exec keeps the pipe out of programs that other threads start meanwhile; the copy made
  // on descriptor 1 does not inherit the flag.
  if (pipe2(fds, O_CLOEXEC) != 0)
    return base::Fail(std::string("pipe: ") + std::strerror(errno), base::ErrorKind::kIo);
  Fd read_end{fds[0]};
  Fd write_end{fds[1]};

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, write_end.fd, 1);
  // File actions run in the order added, so the pipe is already on descriptor 1 when everything
  // from 3 up is closed.
  posix_spawn_file_actions_addclosefrom_np(&actions, 3);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t none;
  sigemptyset(&none);
  sigset_t all;
  sigfillset(&all);
  // The signal mask and ignored signals survive exec, so both are reset; otherwise the program
  // would start with whatever this thread blocks.
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setpgroup(&attr, 0);
  posix_spawnattr_setflags(&attr,
                           POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::string sh = "sh", dash_c = "-c", cmd = command;
  char* argv[] = {sh.data(), dash_c.data(), cmd.data(), nullptr};
  pid_t pid = -1;
  const int rc = posix_spawn(&pid, "/bin/sh", &actions, &attr, argv, environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  if (rc != 0)
    return base::Fail(std::string("cannot start /bin/sh: ") + std::strerror(rc),
                      base::ErrorKind::kIo);
  // End of file arrives only when every copy of the write end is closed, so the parent must give
  // up its own. A background process that keeps standard output open likewise delays it, up to the
  // deadline.
  close(write_end.fd);
  write_end.fd = -1;
  Child child(pid);

  // A steady clock keeps changes of the wall clock from stretching or cutting the limit. Reading
  // and the wait for exit share this deadline.
  const auto deadline = SteadyClock::now() + limits.timeout;
  auto timed_out = [&] {
    return base::Fail("did not finish within " + Seconds(limits.timeout),
                      base::ErrorKind::kTimeout);
  };
  std::string out;
  char buf[4096];
  for (bool eof = false; !eof;) {
    // Rounded up, so that 0.3 ms left still polls for 1 ms instead of counting as expired.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - SteadyClock::now());
    if (left.count() <= 0) return timed_out();
    pollfd p{read_end.fd, POLLIN, 0};
    // The cap of one second keeps the value within int; a longer limit just goes round the loop
    // again.
    const int n = poll(&p, 1, static_cast<int>(std::min<int64_t>(left.count(), 1000)));
    if (n < 0 && errno != EINTR)
      return base::Fail(std::string("poll: ") + std::strerror(errno), base::ErrorKind::kIo);
    if (n <= 0) continue;
    // Reached on hang-up as well as on data; once the pipe is closed and drained, read returns 0
    // and ends the loop.
    const ssize_t got = read(read_end.fd, buf, sizeof buf);
    if (got < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return base::Fail(std::string("read: ") + std::strerror(errno), base::ErrorKind::kIo);
    }
    if (got == 0) {
      eof = true;
    } else if (out.size() + static_cast<size_t>(got) > limits.max_output) {
      // Checked before appending, so the buffer stays within the limit; exactly max_output bytes
      // are still accepted.
      return base::Fail("wrote more than " + std::to_string(limits.max_output) + " bytes",
                        base::ErrorKind::kProtocol);
    } else {
      out.append(buf, static_cast<size_t>(got));
    }
  }
  // Output is complete; the program may still be winding down.
  for (;;) {
    if (auto status = child.TryWait()) {
      if (*status < 0) return base::Fail("lost track of the process", base::ErrorKind::kIo);
      if (WIFSIGNALED(*status))
        return base::Fail("killed by signal " + std::to_string(WTERMSIG(*status)),
                          base::ErrorKind::kServer);
      if (WEXITSTATUS(*status) != 0)
        return base::Fail("exited with status " + std::to_string(WEXITSTATUS(*status)),
                          base::ErrorKind::kServer, WEXITSTATUS(*status));
      return out;
    }
    // Tested after the exit check, so a program that has already ended is judged by its status
    // even at the deadline.
    if (SteadyClock::now() >= deadline) return timed_out();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

}  // namespace

base::Result<TemporaryCredentials> RunCredentialProcess(const std::string& command,
                                                        const ProcessLimits& limits) {
  auto out = Run(command, limits);
  if (!out) return std::unexpected(out.error());
  auto j = nlohmann::json::parse(*out, nullptr, false);
  if (j.is_discarded() || !j.is_object())
    return base::Fail("output is not a JSON object", base::ErrorKind::kProtocol);
  auto version = j.find("Version");
  // The type is tested before the value is read, so "1" as a string or 1.0 is refused without a
  // conversion.
  if (version == j.end() || !version->is_number_integer() || version->get<int64_t>() != 1)
    return base::Fail("output lacks \"Version\": 1", base::ErrorKind::kProtocol);
  // A member of the wrong type counts as missing and gives an empty string.
  auto str = [&](const char* key) {
    auto it = j.find(key);
    return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
  };
  TemporaryCredentials creds;
  creds.Creds.AccessKeyId = str("AccessKeyId");
  creds.Creds.SecretAccessKey = str("SecretAccessKey");
  creds.Creds.SessionToken = str("SessionToken");
  if (!creds.Creds.HasKeys())
    return base::Fail("output lacks AccessKeyId or SecretAccessKey", base::ErrorKind::kProtocol);
  if (std::string exp = str("Expiration"); !exp.empty()) {
    auto t = ParseIso8601(exp);
    // An unreadable expiry rejects the whole result rather than passing the keys on without one.
    if (!t) return base::Fail("Expiration: " + t.error().message(), base::ErrorKind::kProtocol);
    creds.Expires = *t;
  }
  return creds;
}

}  // namespace zi::aws
