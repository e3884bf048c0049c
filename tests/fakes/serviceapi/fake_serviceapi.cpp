/*
 * Creates throwaway TLS certificates with the openssl command and drives a fake service API
 * running as a child process. A TestCA makes its files in a temporary directory, and their paths
 * reach the fake as command-line arguments when the options name a CA. The fake reports its ports
 * at startup; rules, resets and recorded requests then go through the control port, apart from the
 * HTTP and HTTPS ports.
 */
#include "fakes/serviceapi/fake_serviceapi.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <vector>

#include "fakes/control_call.h"

namespace zi::fakes {

namespace {

// Runs the command through the shell with its output discarded; any non-zero status throws, so a
// failed step stops the certificate setup.
void Run(const std::string& cmd) {
  std::string full = cmd + " >/dev/null 2>&1";
  if (std::system(full.c_str()) != 0) throw std::runtime_error("command failed: " + cmd);
}

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

}  // namespace

TestCA::TestCA() {
  std::string tmpl = (std::filesystem::temp_directory_path() / "zi-test-ca-XXXXXX").string();
  // mkdtemp replaces the XXXXXX in place, so it needs a writable, null-terminated buffer.
  std::vector<char> buf(tmpl.begin(), tmpl.end());
  buf.push_back('\0');
  if (mkdtemp(buf.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
  dir_ = buf.data();
  const std::string d = dir_;
  // The alternative names let clients verify the server as localhost or by either loopback
  // address. The temporary stream closes at the end of the statement, so the file is complete
  // before openssl reads it.
  std::ofstream(d + "/server.ext") << "basicConstraints=CA:FALSE\n"
                                      "keyUsage=digitalSignature,keyEncipherment\n"
                                      "extendedKeyUsage=serverAuth\n"
                                      "subjectAltName=DNS:localhost,IP:127.0.0.1,IP:::1\n";
  Run("openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 2"
      " -subj /CN=zi-test-ca -addext basicConstraints=critical,CA:TRUE"
      " -addext keyUsage=critical,keyCertSign,cRLSign -keyout " +
      d + "/ca.key -out " + d + "/ca.pem");
  Run("openssl req -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -subj /CN=localhost "
      "-keyout " +
      d + "/server.key -out " + d + "/server.csr");
  // Signs the request with the CA key, so it has to follow both commands above.
  Run("openssl x509 -req -in " + d + "/server.csr -CA " + d + "/ca.pem -CAkey " + d +
      "/ca.key -CAcreateserial -days 2" + " -extfile " + d + "/server.ext -out " + d +
      "/server.pem");
}

TestCA::~TestCA() {
  // The error_code overload reports failure without throwing, which a destructor must not do.
  std::error_code ec;
  std::filesystem::remove_all(dir_, ec);
}

std::string TestCA::ca_pem() const { return ReadFile(ca_cert()); }

namespace {

std::vector<std::string> ServiceApiArgs(const FakeServiceApiOptions& options) {
  std::vector<std::string> args;
  if (options.ca != nullptr) {
    args.insert(args.end(),
                {"--cert", options.ca->server_cert(), "--key", options.ca->server_key()});
  }
  if (!options.script_file.empty()) args.insert(args.end(), {"--script", options.script_file});
  return args;
}

}  // namespace

FakeServiceApi::FakeServiceApi(const FakeServiceApiOptions& options)
    : process_("the fake service API", ZI_FAKE_SERVICEAPI_SCRIPT, ServiceApiArgs(options)) {
  const nlohmann::json& ports = process_.ports();
  http_port_ = ports["http_port"].get<int>();
  // A null HTTPS port leaves https_port_ at its initial value.
  if (!ports["https_port"].is_null()) https_port_ = ports["https_port"].get<int>();
  control_port_ = ports["control_port"].get<int>();
}

nlohmann::json FakeServiceApi::Control(const std::string& method, const std::string& path,
                                       const std::string& body) {
  return ControlCall(control_port_, "the fake's control port", method, path, body);
}

void FakeServiceApi::SetRules(const nlohmann::json& rules) {
  Control("POST", "/script", nlohmann::json{{"rules", rules}}.dump());
}
void FakeServiceApi::AddRule(const nlohmann::json& rule) { Control("POST", "/rules", rule.dump()); }
void FakeServiceApi::Reset() { Control("POST", "/reset", ""); }
void FakeServiceApi::Release() { Control("POST", "/release", ""); }

// Both limits travel in the query string: Requests(2, 1.5) asks for wait=2 and timeout=1.500000,
// and the call blocks until the fake answers.
nlohmann::json FakeServiceApi::Requests(size_t at_least, double timeout_s) {
  return Control(
      "GET", "/requests?wait=" + std::to_string(at_least) + "&timeout=" + std::to_string(timeout_s),
      "")["requests"];
}

// Binding with port 0 lets the kernel choose a free port, which getsockname reads back. Closing
// the socket ends the reservation, so the number is free for the caller to bind.
int PickFreePort() {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  return ntohs(a.sin_port);
}

}  // namespace zi::fakes
