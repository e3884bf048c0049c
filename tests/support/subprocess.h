// Starting a helper process (a Python fake) from a C++ test: its stdin is
// /dev/null, its stdout and stderr are pipes the test reads line by line.
// The process is sent SIGTERM and reaped when the object goes away.
#pragma once

#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace zi::testing {

class Subprocess {
 public:
  explicit Subprocess(const std::vector<std::string>& argv) {
    int out[2], err[2];
    if (::pipe(out) != 0 || ::pipe(err) != 0) return;
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_addopen(&fa, 0, "/dev/null", 0, 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    posix_spawn_file_actions_adddup2(&fa, err[1], 2);
    posix_spawn_file_actions_addclose(&fa, out[0]);
    posix_spawn_file_actions_addclose(&fa, err[0]);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    if (::posix_spawn(&pid_, args[0], &fa, nullptr, args.data(), environ) != 0) pid_ = -1;
    posix_spawn_file_actions_destroy(&fa);
    ::close(out[1]);
    ::close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  Subprocess(const Subprocess&) = delete;
  Subprocess& operator=(const Subprocess&) = delete;
  ~Subprocess() {
    Terminate();
    if (out_ >= 0) ::close(out_);
    if (err_ >= 0) ::close(err_);
  }

  bool Started() const { return pid_ > 0; }
  // The child's process id (-1 when it did not start or has been reaped).
  pid_t pid() const { return pid_; }

  // Sends SIGTERM and waits; returns the exit status as waitpid gives it.
  int Terminate() { return Stop(SIGTERM); }
  // Sends `sig` and waits for the process to end; the exit status as
  // waitpid gives it.
  // A process still running 30 s after the signal is killed, so a child
  // that hangs fails its test instead of hanging it.
  int Stop(int sig) {
    if (pid_ <= 0) return status_;
    ::kill(pid_, sig);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (::waitpid(pid_, &status_, WNOHANG) == 0) {
      if (std::chrono::steady_clock::now() >= deadline) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, &status_, 0);
        break;
      }
      ::usleep(5000);
    }
    pid_ = -1;
    return status_;
  }

  // The next line of stdout / stderr (without the line feed), or nothing
  // when the stream ends or `timeout` passes first.
  std::optional<std::string> ReadOutLine(std::chrono::milliseconds timeout) {
    return ReadLine(out_, out_buf_, timeout);
  }
  std::optional<std::string> ReadErrLine(std::chrono::milliseconds timeout) {
    return ReadLine(err_, err_buf_, timeout);
  }

 private:
  static std::optional<std::string> ReadLine(int fd, std::string& buf,
                                             std::chrono::milliseconds timeout) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    for (;;) {
      size_t nl = buf.find('\n');
      if (nl != std::string::npos) {
        std::string line = buf.substr(0, nl);
        buf.erase(0, nl + 1);
        return line;
      }
      auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          deadline - std::chrono::steady_clock::now());
      if (left.count() <= 0) return std::nullopt;
      pollfd p{fd, POLLIN, 0};
      if (::poll(&p, 1, static_cast<int>(left.count())) <= 0) return std::nullopt;
      char chunk[4096];
      ssize_t n = ::read(fd, chunk, sizeof chunk);
      if (n <= 0) return std::nullopt;
      buf.append(chunk, static_cast<size_t>(n));
    }
  }

  pid_t pid_ = -1;
  int status_ = 0;
  int out_ = -1, err_ = -1;
  std::string out_buf_, err_buf_;
};

// The number after `prefix` on the first of the next 50 lines (standard
// error with `from_stderr`, else standard output) that starts with it: how
// the test fakes announce the ports they chose. Nothing when the output ends,
// stays silent for 20 s, or has no such line.
inline std::optional<int> PortFromLine(Subprocess& p, bool from_stderr, const std::string& prefix) {
  for (int i = 0; i < 50; ++i) {
    auto line = from_stderr ? p.ReadErrLine(std::chrono::seconds(20))
                            : p.ReadOutLine(std::chrono::seconds(20));
    if (!line) return std::nullopt;
    if (line->starts_with(prefix)) return std::stoi(line->substr(prefix.size()));
  }
  return std::nullopt;
}

}  // namespace zi::testing
