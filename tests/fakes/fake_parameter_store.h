// An in-memory parameter store for tests of the registry's parameter-store
// source. Replies are scripted per (path, continuation token); every call is
// recorded.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "config/parameter_store.h"

namespace zi::fakes {

class FakeParameterStore : public config::ParameterStore {
 public:
  struct Call {
    std::string path;
    bool with_decryption;
    std::optional<std::string> token;
  };

  // The reply to a call for `path` with `token` (nullopt: the first call).
  void AddPage(const std::string& path, std::optional<std::string> token,
               config::ParameterPage page) {
    replies_[{path, std::move(token)}] = Reply{std::move(page)};
  }
  void AddError(const std::string& path, std::optional<std::string> token, base::Error error) {
    replies_[{path, std::move(token)}] = Reply{std::unexpected(std::move(error))};
  }
  void AddNoReply(const std::string& path, std::optional<std::string> token) {
    replies_[{path, std::move(token)}] = Reply{std::optional<config::ParameterPage>()};
  }

  base::Result<std::optional<config::ParameterPage>> GetParametersByPath(
      const std::string& path, bool with_decryption,
      const std::optional<std::string>& next_token) override {
    calls_.push_back({path, with_decryption, next_token});
    auto it = replies_.find({path, next_token});
    if (it == replies_.end()) return std::optional<config::ParameterPage>(config::ParameterPage{});
    return it->second.result;
  }

  const std::vector<Call>& calls() const { return calls_; }

 private:
  struct Reply {
    base::Result<std::optional<config::ParameterPage>> result;
  };
  std::map<std::pair<std::string, std::optional<std::string>>, Reply> replies_;
  std::vector<Call> calls_;
};

// A parameter with a name and a value.
inline config::Parameter Param(std::string name, std::string value) {
  return config::Parameter{std::move(name), std::move(value)};
}

}  // namespace zi::fakes
