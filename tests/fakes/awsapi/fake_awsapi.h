// C++ handle on the test AWS endpoint (awsapi.py): starts it as a child
// process on loopback, loads its script and reads what it recorded.
// Not thread-safe; one test owns one fake. The child ends when the fake is
// destroyed (its standard input closes).
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "fakes/python_fake.h"

namespace zi::fakes {

class FakeAwsApi {
 public:
  FakeAwsApi();
  FakeAwsApi(const FakeAwsApi&) = delete;
  FakeAwsApi& operator=(const FakeAwsApi&) = delete;

  std::string Url() const { return "http://127.0.0.1:" + std::to_string(port_); }

  // Replaces credentials, region and rules, and forgets recorded calls
  // (see awsapi.py for the fields).
  // Besides JSON-protocol rules ("target") the script takes query-protocol
  // rules ("action", XML in "raw" or an "error"), "web_identity" (STS
  // AssumeRoleWithWebIdentity), "assume_role" (signed STS AssumeRole per
  // role), "container" (the ECS/EKS container agent) and "imds" (the
  // instance metadata service under /latest/, IMDSv2 tokens required); the
  // temporary credentials these issue are accepted for signing from then on. So one fake can
  // stand for STS, the metadata service and every service endpoint at once.
  void SetScript(const nlohmann::json& script);
  // The recorded calls, oldest first.
  nlohmann::json Requests();

 private:
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body);

  PythonFake process_;
  int port_ = 0;
};

}  // namespace zi::fakes
