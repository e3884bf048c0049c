// The test SQL Server inside a network namespace made by this test, found
// from a `binding` value through the real /proc, joined with setns and
// logged in to with the wire client. Needs the rights to make namespaces
// (root or CAP_SYS_ADMIN); without them the test is skipped.
#include <gtest/gtest.h>
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <random>
#include <string>
#include <thread>

#include "base/chan.h"
#include "hostproc/dialer.h"
#include "hostproc/netns.h"
#include "log/log.h"
#include "support/subprocess.h"
#include "tds/connector.h"
#include "tds/db.h"

namespace zi::hostproc {
namespace {

const char* kScenario = R"json({
  "server": {"name": "NSSQL", "encryption": "off", "default_database": "master"},
  "logins": [{"user": "sa", "password": "Passw0rd!"}],
  "queries": [
    {"text": "select 1;", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]},
    {"text": "select @@servername", "results": [{"columns": [{"name": "", "type": "nvarchar(128)"}],
                                                  "rows": [["NSSQL"]]}]}
  ]
})json";

// errno of unshare(CLONE_NEWNET) tried in a child process (0: allowed).
int ProbeUnshare() {
  pid_t child = ::fork();
  if (child < 0) return errno;
  if (child == 0) _exit(::unshare(CLONE_NEWNET) == 0 ? 0 : (errno & 0xff));
  int status = 0;
  if (::waitpid(child, &status, 0) != child || !WIFEXITED(status)) return ECHILD;
  return WEXITSTATUS(status);
}

std::string RandomHostname() {
  std::random_device rd;
  std::uniform_int_distribution<int> digit(0, 15);
  std::string out;
  for (int i = 0; i < 12; ++i) out += "0123456789abcdef"[digit(rd)];
  return out;
}

class TempDir {
 public:
  TempDir() {
    std::string t = (std::filesystem::temp_directory_path() / "zi-netns-XXXXXX").string();
    char* d = ::mkdtemp(t.data());
    path_ = d ? d : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The test SQL Server started by `unshare --net` in a namespace of its own,
// with lo up and HOSTNAME set; stopped (and the namespace gone with it)
// when the object is destroyed.
class NamespacedServer {
 public:
  NamespacedServer(const std::string& dir, const std::string& hostname) {
    const std::string scenario = dir + "/scenario.json";
    std::ofstream(scenario) << kScenario;
    const std::string server = std::string(ZI_SOURCE_DIR) + "/tests/fakes/tdsserver";
    // exec keeps one process from unshare to python, so stopping it ends the
    // namespace too.
    const std::string script = "ip link set lo up || exit 97; exec env HOSTNAME=" + hostname +
                               " /usr/bin/python3 " + server + " --scenario " + scenario +
                               " --port 0";
    proc_ = std::make_unique<zi::testing::Subprocess>(
        std::vector<std::string>{"/usr/bin/unshare", "--net", "--", "/bin/sh", "-c", script});
    auto line = proc_->ReadOutLine(std::chrono::seconds(20));
    if (line && line->starts_with("tds port ")) port_ = std::stoi(line->substr(9));
  }
  int port() const { return port_; }
  std::string Stderr() {
    std::string out;
    while (auto l = proc_->ReadErrLine(std::chrono::milliseconds(100))) out += *l + "\n";
    return out;
  }

 private:
  std::unique_ptr<zi::testing::Subprocess> proc_;
  int port_ = 0;
};

uint64_t ThreadNamespace() { return NamespaceInode("/proc/thread-self/ns/net"); }

base::Result<std::string> ServerName(tds::DB& db) {
  std::string name;
  auto r = db.QueryRow("select @@servername", {}, {&name});
  if (!r) return std::unexpected(r.error());
  return name;
}

TEST(NetNsIntegrationTest, FindsJoinsAndLogsInToAServerInsideANamespace) {
  if (int err = ProbeUnshare(); err != 0) {
    GTEST_SKIP() << "cannot make a network namespace here: unshare(CLONE_NEWNET): "
                 << std::strerror(err);
  }
  TempDir dir;
  const std::string hostname = RandomHostname();
  NamespacedServer server(dir.path(), hostname);
  ASSERT_NE(server.port(), 0) << server.Stderr();

  // The host namespace is the one this test runs in.
  const uint64_t host = ThreadNamespace();
  ASSERT_NE(host, 0u);
  NetNsOptions options;
  options.default_inode = host;
  base::Chan<int> exits(1);
  options.exit = [&](int code) { exits.TrySend(code); };
  NetNamespaces ns(std::move(options));

  const std::string port = std::to_string(server.port());
  auto want = ParseBindings("HN=" + hostname + "@(127.0.0.1:" + port + ")");
  ASSERT_TRUE(want);
  {
    log::ScopedCapture capture;
    ASSERT_TRUE(ns.SetupNetNamespace(*want)) << capture.Text();
    EXPECT_NE(capture.Text().find("Joined net namespace of PID " + std::to_string(ns.JoinedPid())),
              std::string::npos)
        << capture.Text();
  }
  ASSERT_NE(ns.JoinedPid(), 0);
  EXPECT_NE(ns.Proc().NetNsInode(ns.JoinedPid()), host);
  // Start-up's thread is back in the host namespace.
  EXPECT_EQ(ThreadNamespace(), host);
  // The joined process's own view of its bindings.
  auto have = ns.Proc().ListeningBindings(ns.JoinedPid(), false);
  ASSERT_TRUE(have);
  EXPECT_TRUE(Contains(have, want)) << have->String();

  const std::string dsn =
      "sqlserver://sa:Passw0rd!@127.0.0.1:" + port + "?encrypt=disable&dial+timeout=5";

  // From the host namespace the address leads nowhere (or to another server).
  {
    auto c = tds::Connector::New(dsn);
    ASSERT_TRUE(c) << c.error().message();
    tds::DB db(*c);
    auto name = ServerName(db);
    EXPECT_TRUE(!name || *name != "NSSQL");
  }

  // Opening the handle inside the default namespace, as the connector does.
  {
    auto c = tds::Connector::New(dsn);
    ASSERT_TRUE(c) << c.error().message();
    tds::DB db(*c);
    auto release = ns.SetDefaultNetNamespace();
    EXPECT_EQ(ThreadNamespace(), ns.Proc().NetNsInode(ns.JoinedPid()));
    auto ping = db.Ping();
    release();
    ASSERT_TRUE(ping) << ping.error().message();
    EXPECT_EQ(ThreadNamespace(), host);
    // The pooled connection keeps its namespace after the thread left it.
    auto name = ServerName(db);
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "NSSQL");
  }

  // The namespace dialer: a connection opened later on any thread.
  {
    auto c = tds::Connector::New(dsn);
    ASSERT_TRUE(c) << c.error().message();
    c->SetDialer(std::make_shared<NamespaceDialer>(
        std::make_shared<tds::SocketDialer>(c->params().keep_alive), ns));
    tds::DB db(*c);
    base::Result<std::string> name = base::Fail("not run");
    uint64_t after = 0;
    std::thread([&] {
      name = ServerName(db);
      after = ThreadNamespace();
    }).join();
    ASSERT_TRUE(name) << name.error().message();
    EXPECT_EQ(*name, "NSSQL");
    EXPECT_EQ(after, host);
  }
  EXPECT_FALSE(exits.TryRecv());
}

}  // namespace
}  // namespace zi::hostproc
