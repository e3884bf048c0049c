/*
 * Reads parameters from SSM one page at a time and offers them to the registry as a parameter
 * store. The factory's callable loads the configuration chain and builds a client; the store it
 * returns turns each call into an input struct for the free function, which sends the JSON request
 * and converts the reply. No call follows NextToken itself: the caller passes it back to get the
 * next page.
 */
#include "aws/ssm.h"

#include <utility>

#include "aws/credential_chain.h"

namespace zi::aws {

namespace {

std::optional<std::string> StringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || !it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

}  // namespace

base::Result<std::optional<config::ParameterPage>> GetParametersByPath(
    Client& client, const GetParametersByPathInput& in) {
  nlohmann::json input = {
      {"Path", in.Path}, {"Recursive", in.Recursive}, {"WithDecryption", in.WithDecryption}};
  // Absent options are left out of the request rather than sent as null.
  if (in.NextToken) input["NextToken"] = *in.NextToken;
  if (in.MaxResults) input["MaxResults"] = *in.MaxResults;
  auto reply = client.CallJson(kSsm, "AmazonSSM", "GetParametersByPath", input);
  if (!reply) return std::unexpected(reply.error());
  // Must precede the object check, which would turn a null reply into a protocol error.
  if (reply->is_null()) return std::optional<config::ParameterPage>();
  if (!reply->is_object()) {
    return base::Fail("SSM GetParametersByPath: reply is not a JSON object",
                      base::ErrorKind::kProtocol);
  }
  config::ParameterPage page;
  if (auto params = reply->find("Parameters"); params != reply->end() && params->is_array()) {
    for (const auto& p : *params) {
      if (!p.is_object()) continue;
      // An object lacking Name or Value still yields an entry, with that field empty.
      page.Parameters.push_back({StringField(p, "Name"), StringField(p, "Value")});
    }
  }
  page.NextToken = StringField(*reply, "NextToken");
  return std::optional<config::ParameterPage>(std::move(page));
}

base::Result<std::optional<config::ParameterPage>> SsmParameterStore::GetParametersByPath(
    const std::string& path, bool with_decryption, const std::optional<std::string>& next_token) {
  GetParametersByPathInput in;
  in.Path = path;
  in.Recursive = false;
  in.WithDecryption = with_decryption;
  in.NextToken = next_token;
  // The qualifier is needed: unqualified, the name would find this member, which hides the free
  // function.
  return aws::GetParametersByPath(*client_, in);
}

config::ParameterStoreFactory SsmParameterStoreFactory(Environment env,
                                                       std::shared_ptr<net::HttpClient> http,
                                                       base::Clock& clock) {
  // The clock is captured by reference, so it must outlive the factory and the clients it makes.
  return [env = std::move(env), http = std::move(http),
          &clock]() -> base::Result<std::unique_ptr<config::ParameterStore>> {
    auto transport = http ? http : EnvironmentHttpClient();
    ChainClients chain;
    // Copied, not moved, because the client below takes the same transport.
    chain.sts = transport;
    auto cfg = LoadConfigChain(env, clock, std::move(chain));
    if (!cfg) return std::unexpected(cfg.error());
    auto client = std::make_unique<Client>(std::move(*cfg), std::move(transport), clock);
    return std::unique_ptr<config::ParameterStore>(new SsmParameterStore(std::move(client)));
  };
}

}  // namespace zi::aws
