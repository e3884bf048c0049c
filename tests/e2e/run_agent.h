// Runs the built agent binary (ZI_AGENT_BINARY, set by the test's build) to
// its end with given arguments and exactly a given environment, and returns
// its exit code and what it wrote. For binary-level tests of start-up paths
// that end on their own; agent_run_test drives a long-running agent instead.
#pragma once

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace zi::e2e {

struct Outcome {
  int status = -1;  // exit code, or -1 when the process did not exit normally
  std::string out, err;
};

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The environment is `env` plus AWS_EC2_METADATA_DISABLED=true: the instance
// metadata service lives outside loopback, and an agent that finds no AWS
// credentials must not go and ask it during a test.
inline Outcome RunAgent(const std::vector<std::string>& args,
                        const std::vector<std::string>& env = {}) {
  char tmpl[] = "/tmp/zi-e2e-XXXXXX";
  if (mkdtemp(tmpl) == nullptr) return {};
  const std::string dir = tmpl;
  const std::string out_path = dir + "/out", err_path = dir + "/err";

  std::vector<std::string> argv_s = {ZI_AGENT_BINARY};
  argv_s.insert(argv_s.end(), args.begin(), args.end());
  std::vector<std::string> env_s = env;
  env_s.push_back("AWS_EC2_METADATA_DISABLED=true");
  std::vector<char*> argv, envp;
  for (auto& a : argv_s) argv.push_back(a.data());
  argv.push_back(nullptr);
  for (auto& e : env_s) envp.push_back(e.data());
  envp.push_back(nullptr);

  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 1, out_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  posix_spawn_file_actions_addopen(&actions, 2, err_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC,
                                   0600);
  pid_t pid = 0;
  Outcome run;
  if (posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), envp.data()) == 0) {
    int status = 0;
    if (waitpid(pid, &status, 0) == pid && WIFEXITED(status)) run.status = WEXITSTATUS(status);
  }
  posix_spawn_file_actions_destroy(&actions);
  run.out = ReadFile(out_path);
  run.err = ReadFile(err_path);
  std::filesystem::remove_all(dir);
  return run;
}

}  // namespace zi::e2e
