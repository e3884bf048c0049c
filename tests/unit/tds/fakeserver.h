// Starts the test SQL Server (tests/fakes/tdsserver) on 127.0.0.1 with a
// scenario written by the test, and stops it when the object goes away.
#pragma once

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "support/subprocess.h"

namespace zi::tds::testing {

inline std::string SourceDir() {
  // Tests run from the build tree; the fake lives in the source tree.
  return ZI_SOURCE_DIR;
}

inline std::string TempDir() {
  static std::string dir = [] {
    std::string t = (std::filesystem::temp_directory_path() / "zi-tds-XXXXXX").string();
    char* d = ::mkdtemp(t.data());
    return std::string(d ? d : "/tmp");
  }();
  return dir;
}

struct Certs {
  std::string ca, cert, key;
};

// A CA and a server certificate for localhost / 127.0.0.1, made once.
inline const Certs& TestCerts() {
  static Certs c = [] {
    Certs out;
    std::string dir = TempDir() + "/certs";
    std::filesystem::create_directories(dir);
    std::string cmd = "/usr/bin/python3 -c 'import sys; sys.path.insert(0, \"" + SourceDir() +
                      "/tests/fakes\"); from testcerts import make_certs; make_certs(\"" + dir +
                      "\")'";
    if (std::system(cmd.c_str()) == 0)
      out = {dir + "/ca.pem", dir + "/server.pem", dir + "/server.key"};
    return out;
  }();
  return c;
}

class FakeServer {
 public:
  // With `browser`, the server also answers SQL Server Browser requests on
  // a UDP port of its own (browser_port()).
  explicit FakeServer(const std::string& scenario_json, bool tls = false, bool verbose = false,
                      bool browser = false) {
    static int n = 0;
    path_ =
        TempDir() + "/scenario" + std::to_string(::getpid()) + "_" + std::to_string(n++) + ".json";
    std::ofstream(path_) << scenario_json;
    std::vector<std::string> argv = {"/usr/bin/python3", SourceDir() + "/tests/fakes/tdsserver",
                                     "--scenario",       path_,
                                     "--port",           "0"};
    if (tls) {
      const Certs& c = TestCerts();
      argv.insert(argv.end(), {"--cert", c.cert, "--key", c.key});
    }
    if (verbose) argv.push_back("--verbose");
    if (browser) argv.insert(argv.end(), {"--browser-port", "0"});
    proc_ = std::make_unique<zi::testing::Subprocess>(argv);
    auto line = proc_->ReadOutLine(std::chrono::seconds(20));
    if (line && line->starts_with("tds port ")) port_ = std::stoi(line->substr(9));
    if (browser && port_ != 0) {
      line = proc_->ReadOutLine(std::chrono::seconds(20));
      if (line && line->starts_with("browser port ")) browser_port_ = std::stoi(line->substr(13));
    }
  }
  ~FakeServer() { std::filesystem::remove(path_); }
  int port() const { return port_; }
  int browser_port() const { return browser_port_; }
  std::string ConnString(const std::string& extra = "") const {
    return "sqlserver://sa:Passw0rd!@127.0.0.1:" + std::to_string(port_) + "?" + extra;
  }
  zi::testing::Subprocess& proc() { return *proc_; }

 private:
  std::string path_;
  std::unique_ptr<zi::testing::Subprocess> proc_;
  int port_ = 0;
  int browser_port_ = 0;
};

}  // namespace zi::tds::testing
