// A Python fake server (awsapi.py, serviceapi.py) started by a C++ test:
// python3 runs the script with the given arguments; its standard input is a
// pipe the fake watches (it exits when the pipe closes, so a test that dies
// leaves no server behind), and its first line of standard output is a JSON
// object naming the loopback ports it listens on. Destroying the handle
// closes the pipe and reaps the process.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

extern char** environ;

namespace zi::fakes {

class PythonFake {
 public:
  // Throws std::runtime_error naming `what` when the process cannot be
  // started or its first line is not a JSON object.
  PythonFake(const std::string& what, const std::string& script,
             const std::vector<std::string>& args = {}) {
    int in_pipe[2], out_pipe[2];
    if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
    if (pipe2(out_pipe, O_CLOEXEC) != 0) {
      ::close(in_pipe[0]);
      ::close(in_pipe[1]);
      throw std::runtime_error("pipe failed");
    }
    std::vector<std::string> words = {"/usr/bin/python3", script};
    words.insert(words.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& w : words) argv.push_back(w.data());
    argv.push_back(nullptr);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
    const int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in_pipe[0]);
    ::close(out_pipe[1]);
    stdin_fd_ = in_pipe[1];
    if (rc != 0) {
      pid_ = -1;
      ::close(out_pipe[0]);
      Stop();
      throw std::runtime_error("cannot start " + what);
    }
    std::string line;
    char c;
    while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
    ::close(out_pipe[0]);
    ports_ = nlohmann::json::parse(line, nullptr, false);
    if (ports_.is_discarded() || !ports_.is_object()) {
      // The destructor does not run for a constructor that throws.
      Stop();
      throw std::runtime_error(what + " did not start: " + line);
    }
  }
  ~PythonFake() { Stop(); }
  PythonFake(const PythonFake&) = delete;
  PythonFake& operator=(const PythonFake&) = delete;

  // The first line the fake printed, e.g. {"port": 40123}.
  const nlohmann::json& ports() const { return ports_; }

 private:
  void Stop() {
    if (stdin_fd_ >= 0) ::close(stdin_fd_);
    stdin_fd_ = -1;
    if (pid_ > 0) {
      int status = 0;
      ::waitpid(pid_, &status, 0);
    }
    pid_ = -1;
  }

  pid_t pid_ = -1;
  int stdin_fd_ = -1;
  nlohmann::json ports_;
};

}  // namespace zi::fakes
