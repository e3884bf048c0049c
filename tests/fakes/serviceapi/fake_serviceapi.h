// C++ handle on the test service API (serviceapi.py): starts it as a child
// process on loopback, reads its ports, drives its script and reads what it
// recorded through its control port. Also makes a throw-away test CA with a
// server certificate for 127.0.0.1, ::1 and localhost.
//
// Not thread-safe; one test owns one fake. The child ends when the fake is
// destroyed (its standard input closes).
#pragma once

#include <sys/types.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "fakes/python_fake.h"

namespace zi::fakes {

// A CA and a server certificate signed by it, in a temporary directory that
// is removed on destruction. Made with the openssl command-line tool.
class TestCA {
 public:
  TestCA();
  ~TestCA();
  TestCA(const TestCA&) = delete;
  TestCA& operator=(const TestCA&) = delete;

  const std::string& dir() const { return dir_; }
  std::string ca_cert() const { return dir_ + "/ca.pem"; }
  std::string server_cert() const { return dir_ + "/server.pem"; }
  std::string server_key() const { return dir_ + "/server.key"; }
  // The CA certificate's PEM text.
  std::string ca_pem() const;

 private:
  std::string dir_;
};

struct FakeServiceApiOptions {
  const TestCA* ca = nullptr;  // serve HTTPS too, with its server certificate
  std::string script_file;     // optional {"rules": [...]} loaded at start
};

class FakeServiceApi {
 public:
  explicit FakeServiceApi(const FakeServiceApiOptions& options = {});
  FakeServiceApi(const FakeServiceApi&) = delete;
  FakeServiceApi& operator=(const FakeServiceApi&) = delete;

  int http_port() const { return http_port_; }
  int https_port() const { return https_port_; }
  std::string HttpUrl() const { return "http://127.0.0.1:" + std::to_string(http_port_); }
  std::string HttpsUrl() const { return "https://127.0.0.1:" + std::to_string(https_port_); }

  // Replaces the rules / appends one rule (see README.md for the fields).
  void SetRules(const nlohmann::json& rules);
  void AddRule(const nlohmann::json& rule);
  // Forgets rules and recorded requests and releases hung requests.
  void Reset();
  // Lets every hung request go (its connection is closed without answer).
  void Release();
  // The recorded requests, after waiting (up to `timeout_s`) until at least
  // `at_least` have arrived.
  nlohmann::json Requests(size_t at_least = 0, double timeout_s = 10);

 private:
  nlohmann::json Control(const std::string& method, const std::string& path,
                         const std::string& body);

  PythonFake process_;
  int http_port_ = 0;
  int https_port_ = 0;
  int control_port_ = 0;
};

// A free loopback TCP port at the time of the call (bound, then released),
// for peers that cannot be told to use port 0.
int PickFreePort();

}  // namespace zi::fakes
