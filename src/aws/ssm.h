// The parameter store (SSM) calls the agent makes, and the parameter store
// as an option source of the registry.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "aws/client.h"
#include "config/config.h"
#include "config/parameter_store.h"

namespace zi::aws {

inline const Service kSsm{"SSM", "ssm", "ssm"};

struct GetParametersByPathInput {
  std::string Path;
  bool Recursive = false;
  bool WithDecryption = false;
  std::optional<std::string> NextToken;
  std::optional<int> MaxResults;  // 1..10; the service's default when absent
};

// One GetParametersByPath call. A 2xx answer with an empty body is "no
// reply" (empty optional); Parameters entries that are not objects are
// skipped, fields that are not strings are read as absent.
base::Result<std::optional<config::ParameterPage>> GetParametersByPath(
    Client& client, const GetParametersByPathInput& in);

// The registry's parameter store over a client: the parameters directly
// under a path (not recursively).
class SsmParameterStore : public config::ParameterStore {
 public:
  explicit SsmParameterStore(std::unique_ptr<Client> client) : client_(std::move(client)) {}

  base::Result<std::optional<config::ParameterPage>> GetParametersByPath(
      const std::string& path, bool with_decryption,
      const std::optional<std::string>& next_token) override;

  Client& client() { return *client_; }

 private:
  std::unique_ptr<Client> client_;
};

// A factory for the registry: loads the AWS configuration chain from `env`
// (LoadConfigChain; its error is returned) and makes an SsmParameterStore that sends
// through `http` (null: EnvironmentHttpClient(), made when first needed).
config::ParameterStoreFactory SsmParameterStoreFactory(
    Environment env, std::shared_ptr<net::HttpClient> http = nullptr,
    base::Clock& clock = base::Clock::Real());

}  // namespace zi::aws
