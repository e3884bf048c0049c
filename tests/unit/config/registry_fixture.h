// A small registry with a temporary directory for configuration files and
// hooks that capture standard output and exits, shared by the registry tests.
#pragma once

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "config/config.h"
#include "fakes/fake_parameter_store.h"

namespace zi::config::testing {

// Thrown by the exit hook so a test can see the exit code.
struct ExitCalled {
  int code;
};

// Replaces every "{dir}" in `s` by `dir`.
inline std::string WithDir(std::string s, const std::string& dir) {
  for (size_t at = s.find("{dir}"); at != std::string::npos;
       at = s.find("{dir}", at + dir.size())) {
    s.replace(at, 5, dir);
  }
  return s;
}

class Registry {
 public:
  Registry() {
    char tmpl[] = "/tmp/zi-config-test-XXXXXX";
    if (mkdtemp(tmpl) == nullptr) throw std::runtime_error("mkdtemp failed");
    dir = tmpl;
    cfg.Name = "prog";
    cfg.Version = config::Version("1.2.3");
    cfg.Synopsis = "A test program.\n";
    cfg.EnvPrefix = "KX";
    cfg.BuildVersion = "1.2.3 built today from abc123";
    cfg.ConfigFile = dir + "/first.json," + dir + "/second.json";
    cfg.SetStdout(out);
    cfg.SetExit([](int code) { throw ExitCalled{code}; });
    cfg.SetEnvironment([this] { return env; });
    cfg.SetParameterStoreFactory([this]() -> base::Result<std::unique_ptr<ParameterStore>> {
      if (!store_error.empty()) return base::Fail(store_error);
      if (!store) return nullptr;
      return std::unique_ptr<ParameterStore>(new Forwarding(*store));
    });
    cfg.Add(&api_token, "api-token", "The token");
    cfg.Add(&log_dir, "log-dir", "Log directory");
    cfg.Add(&get_vars_secs, "get-vars-secs", "Vars period");
    cfg.Add(&max_tag_slots, "max-tag-slots", "Tag slots");
    cfg.Add(&verbose, "verbose", "Verbose");
    cfg.Add(&tags, "tags", "Tags");
    cfg.Add(&tags, "tags-old", "DEPRECATED");
    cfg.Add(&host_id, "host-id", "Host");
    cfg.sensitive.insert("api-token");
    cfg.hidden.push_back("tags-old");
  }
  ~Registry() { std::filesystem::remove_all(dir); }

  // Writes a file under the temporary directory; returns its path.
  std::string Write(const std::string& name, const std::string& content) {
    const std::string path = dir + "/" + name;
    std::ofstream(path) << content;
    return path;
  }

  std::string dir;
  std::ostringstream out;
  std::vector<std::string> env;
  std::shared_ptr<fakes::FakeParameterStore> store;
  std::string store_error;

  std::string api_token;
  std::string log_dir = "/var/log";
  int get_vars_secs = 1;
  int max_tag_slots = 1000000;
  bool verbose = false;
  StringSlice tags{"uuid"};
  uint64_t host_id = 0;
  Config cfg;

 private:
  // Hands the registry a client while the test keeps the fake.
  class Forwarding : public ParameterStore {
   public:
    explicit Forwarding(fakes::FakeParameterStore& f) : f_(f) {}
    base::Result<std::optional<ParameterPage>> GetParametersByPath(
        const std::string& path, bool decrypt, const std::optional<std::string>& token) override {
      return f_.GetParametersByPath(path, decrypt, token);
    }

   private:
    fakes::FakeParameterStore& f_;
  };
};

}  // namespace zi::config::testing
