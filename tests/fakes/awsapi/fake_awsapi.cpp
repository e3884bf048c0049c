#include "fakes/awsapi/fake_awsapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <stdexcept>
#include <vector>

#include "fakes/control_call.h"

extern char** environ;

namespace zi::fakes {

FakeAwsApi::FakeAwsApi() {
  int in_pipe[2], out_pipe[2];
  if (pipe2(in_pipe, O_CLOEXEC) != 0) throw std::runtime_error("pipe failed");
  if (pipe2(out_pipe, O_CLOEXEC) != 0) {
    ::close(in_pipe[0]);
    ::close(in_pipe[1]);
    throw std::runtime_error("pipe failed");
  }
  std::vector<std::string> args = {"/usr/bin/python3", ZI_FAKE_AWSAPI_SCRIPT};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in_pipe[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out_pipe[1], 1);
  int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in_pipe[0]);
  ::close(out_pipe[1]);
  stdin_fd_ = in_pipe[1];
  if (rc != 0) {
    pid_ = -1;
    ::close(out_pipe[0]);
    throw std::runtime_error("cannot start the fake AWS endpoint");
  }
  std::string line;
  char c;
  while (::read(out_pipe[0], &c, 1) == 1 && c != '\n') line += c;
  ::close(out_pipe[0]);
  auto ports = nlohmann::json::parse(line, nullptr, false);
  if (ports.is_discarded() || !ports.is_object() || !ports.contains("port")) {
    throw std::runtime_error("fake AWS endpoint did not start: " + line);
  }
  port_ = ports["port"].get<int>();
}

FakeAwsApi::~FakeAwsApi() {
  if (stdin_fd_ >= 0) ::close(stdin_fd_);
  if (pid_ > 0) {
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }
}

nlohmann::json FakeAwsApi::Control(const std::string& method, const std::string& path,
                                   const std::string& body) {
  return ControlCall(port_, "the fake AWS endpoint", method, path, body);
}

void FakeAwsApi::SetScript(const nlohmann::json& script) { Control("POST", "/__fake/script", script.dump()); }

nlohmann::json FakeAwsApi::Requests() { return Control("GET", "/__fake/requests", "")["requests"]; }

}  // namespace zi::fakes
