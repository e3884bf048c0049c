#include "hostproc/procfs.h"

#include <gtest/gtest.h>

#include <string>

#include "fakes/hostproc/proc_tree.h"
#include "log/log.h"

namespace zi::hostproc {
namespace {

using testing::EnvWithHostname;
using testing::Process;
using testing::ProcTree;
using testing::TcpRow;

const std::string kDockerId = "0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

ProcFS Fs(const ProcTree& tree) {
  return ProcFS(tree.root(), tree.HostInode(), LocalHostNames("MyHost "));
}

TEST(ContainerIdTest, ReasonsAndIdentifiers) {
  struct Case {
    const char* name;
    Process p;
    std::string want;  // the identifier, or the error text
    bool ok;
  };
  auto env = [](const std::string& e) {
    Process p;
    p.environ = e;
    return p;
  };
  auto envcg = [](const std::string& e, const std::string& cg) {
    Process p;
    p.environ = e;
    p.cgroup = cg;
    p.no_cgroup = false;
    return p;
  };
  using namespace std::string_literals;
  const Case cases[] = {
      {"hostname", env(EnvWithHostname("0123456789AB")), "HN=0123456789ab", true},
      {"hostname trimmed", env(EnvWithHostname(" 0123456789ab\t")), "HN=0123456789ab", true},
      {"hostname last entry", env("A=1\0HOSTNAME=abcdefabcdef"s), "HN=abcdefabcdef", true},
      {"no environ, no cgroup",
       [] {
         Process p;
         p.no_environ = true;
         return p;
       }(),
       "environ not found; cgroup not found", false},
      {"no HOSTNAME", env("PATH=/bin\0"s), "environ.HOSTNAME not found ; cgroup not found", false},
      {"11 characters", env(EnvWithHostname("0123456789a")),
       "invalid environ.HOSTNAME 0123456789a; cgroup not found", false},
      {"13 characters", env(EnvWithHostname("0123456789abc")),
       "invalid environ.HOSTNAME 0123456789abc; cgroup not found", false},
      {"not hex", env(EnvWithHostname("db-server-01")),
       "invalid environ.HOSTNAME db-server-01; cgroup not found", false},
      // The cgroup fallback after a host name that does not fit.
      {"docker cgroup",
       envcg(EnvWithHostname("0123456789abc"), "12:cpu:/x\n4:devices:/docker/" + kDockerId + "\n"),
       "HN=0123456789ab", true},
      {"docker upper case",
       envcg("", "4:devices:/docker/FEDCBA9876543210" + kDockerId.substr(16) + "\n"),
       "HN=fedcba987654", true},
      {"docker first line", envcg("", "4:devices:/docker/" + kDockerId + "\n1:name=systemd:/\n"),
       "HN=0123456789ab", true},
      {"docker no line number", envcg("", "x:devices:/docker/" + kDockerId + "\n"),
       "environ.HOSTNAME not found ; docker parse LN; /lxc/ not found", false},
      {"docker zero line number", envcg("", "0:devices:/docker/" + kDockerId + "\n"),
       "environ.HOSTNAME not found ; docker parse LN; /lxc/ not found", false},
      {"docker no line feed", envcg("", "4:devices:/docker/" + kDockerId),
       "environ.HOSTNAME not found ; docker parse EOL; /lxc/ not found", false},
      {"docker short id", envcg("", "4:devices:/docker/0123456789ab\n"),
       "environ.HOSTNAME not found ; docker id expected len 64: 0123456789ab; /lxc/ not found",
       false},
      {"docker not hex", envcg("", "4:devices:/docker/" + std::string(64, 'z') + "\n"),
       "environ.HOSTNAME not found ; docker id invalid hex: " + std::string(64, 'z') +
           "; /lxc/ not found",
       false},
      {"lxc", envcg("", "5:devices:/lxc/sqlbox/system.slice/mssql.service\n"), "LX=sqlbox", true},
      {"lxc no slash", envcg("", "5:devices:/lxc/sqlbox\n"),
       "environ.HOSTNAME not found ; /docker/ not found; lxc parse no '/' suffix: sqlbox", false},
      {"lxc other suffix", envcg("", "5:devices:/lxc/sqlbox/init.scope\n"),
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid suffix: /init.scope", false},
      {"lxc reserved char", envcg("", "5:devices:/lxc/a:b/system.slice/x\n"),
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: a:b suffix: "
       "/system.slice/x",
       false},
      {"lxc local name", envcg("", "5:devices:/lxc/localhost/system.slice/x\n"),
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: localhost suffix: "
       "/system.slice/x",
       false},
      {"lxc own host name", envcg("", "5:devices:/lxc/myhost/system.slice/x\n"),
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid id: myhost suffix: "
       "/system.slice/x",
       false},
      {"lxc empty name", envcg("", "5:devices:/lxc//system.slice/x\n"),
       "environ.HOSTNAME not found ; /docker/ not found; lxc invalid id:  suffix: /system.slice/x",
       false},
      {"lxc parse LN", envcg("", "a5:devices:/lxc/n/system.slice/x\n"),
       "environ.HOSTNAME not found ; /docker/ not found; lxc parse LN", false},
      {"lxc parse EOL", envcg("", "5:devices:/lxc/n/system.slice/x"),
       "environ.HOSTNAME not found ; /docker/ not found; lxc parse EOL", false},
      {"neither", envcg("", "0::/user.slice\n"),
       "environ.HOSTNAME not found ; /docker/ not found; /lxc/ not found", false},
  };
  ProcTree tree;
  ProcFS fs = Fs(tree);
  int pid = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.Add(pid, c.p);
    auto id = fs.ContainerId(pid);
    ++pid;
    ASSERT_EQ(id.has_value(), c.ok) << (id ? *id : id.error().message());
    EXPECT_EQ(c.ok ? *id : id.error().message(), c.want);
  }
}

TEST(ContainerIdTest, NoNamespaceSupport) {
  ProcTree tree;
  Process p;
  p.environ = EnvWithHostname("0123456789ab");
  tree.Add(7, p);
  ProcFS fs(tree.root(), 0, LocalHostNames(""));
  auto id = fs.ContainerId(7);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "no NS support");
  EXPECT_FALSE(fs.ListeningBindings(7, false));
}

TEST(LocalHostNamesTest, HoldsTheFixedNamesAndTheOwnName) {
  auto names = LocalHostNames("  DB-Host.example \n");
  for (const char* n : {"", "localhost", "localhost.localdomain", "127.0.0.1", "localhost6",
                        "localhost6.localdomain6", "ip6-localhost", "ip6-loopback", "ip6-localnet",
                        "ip6-mcastprefix", "ip6-allnodes", "ip6-allrouters", "db-host.example"}) {
    SCOPED_TRACE(n);
    EXPECT_TRUE(names.contains(n));
  }
  EXPECT_EQ(names.size(), 13u);
}

TEST(DefaultNamespaceInodeTest, Table) {
  ProcTree tree;
  ProcTree empty;
  std::filesystem::remove_all(empty.root() + "/1");
  struct Case {
    const char* release;
    const std::string* root;
    bool supported;
  };
  const std::string& full = tree.root();
  const std::string& none = empty.root();
  const Case cases[] = {
      {"5.15.0-91-generic", &full, true},
      {"3.0.0", &full, true},
      {"3.0", &full, true},
      {"2.6.32-754.el6", &full, false},
      {"garbage", &full, false},
      {"", &full, false},
      {"6.1.0", &none, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.release) + " " + *c.root);
    uint64_t got = DefaultNamespaceInode(*c.root, c.release);
    EXPECT_EQ(got, c.supported ? tree.HostInode() : 0u);
  }
}

TEST(PidsTest, DecimalDirectoriesAboveOne) {
  ProcTree tree;
  tree.Add(10, {});
  tree.Add(9, {});
  tree.Add(200, {});
  std::filesystem::create_directories(tree.root() + "/self");
  std::filesystem::create_directories(tree.root() + "/0");
  std::ofstream(tree.root() + "/42") << "a file, not a process";
  EXPECT_EQ(Fs(tree).Pids(), (std::vector<pid_t>{9, 10, 200}));
}

TEST(ListeningSocketsTest, ListeningRowsReachedThroughDescriptors) {
  ProcTree tree;
  Process p;
  p.tcp = std::string(testing::kTcpHeader) + TcpRow(0, "0100007F:0599", "0A", "1001") +
          TcpRow(1, "0500000A:0599", "01", "1002") +  // established: not listening
          TcpRow(2, "0500000A:059A", "0A", "1003") +  // listening, but not this process's
          TcpRow(3, "0600000A:0599", "0A", "1004");
  p.tcp6 = std::string(testing::kTcpHeader) +
           TcpRow(0, "00000000000000000000000001000000:0599", "0A", "1005");
  p.fds = {{0, "/dev/null"},     {3, "socket:[1001]"},  {4, "socket:[1002]"},  {5, "pipe:[1003]"},
           {7, "socket:[1005]"}, {12, "socket:[1004]"}, {13, "socket:[9999]"}, {14, "socket:[]"},
           {15, "socket:[1001"}, {16, "xsocket:[1001]"}};
  tree.Add(50, p);
  log::ScopedCapture capture;
  auto sockets = Fs(tree).ListeningSockets(50);
  EXPECT_EQ(sockets,
            (std::vector<std::string>{"0100007F:0599", "00000000000000000000000001000000:0599",
                                      "0600000A:0599"}));
  EXPECT_EQ(capture.Text().find("[WARN]"), std::string::npos) << capture.Text();
}

TEST(ListeningSocketsTest, BadLinesAreReportedAndSkipped) {
  ProcTree tree;
  Process p;
  p.tcp = std::string(testing::kTcpHeader) + "   0: 0100007F:0599 00000000:0000 0A\n" + "0 00\n" +
          "\n" + TcpRow(1, "0100007F:059A", "0A", "77");
  p.fds = {{3, "socket:[77]"}};
  tree.Add(51, p);
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kWarn);
  EXPECT_EQ(Fs(tree).ListeningSockets(51), (std::vector<std::string>{"0100007F:059A"}));
  auto lines = capture.Lines();
  ASSERT_EQ(lines.size(), 1u) << capture.Text();
  const std::string want =
      "[WARN] Error parsing " + tree.root() +
      "/51/net/tcp line 2 [\"   0: 0100007F:0599 00000000:0000 0A\"]->[0: 0100007F:0599 "
      "00000000:0000 0A] with header [\"  sl  local_address rem_address   st tx_queue "
      "rx_queue tr tm->when retrnsmt   uid  timeout inode\"]: expected more than 9 fields, "
      "found 4\n";
  EXPECT_EQ(lines[0], want);
}

TEST(ListeningSocketsTest, TwoRowsForOneInodeGiveNoSocket) {
  ProcTree tree;
  Process p;
  p.tcp = std::string(testing::kTcpHeader) + TcpRow(0, "0100007F:0599", "0A", "5") +
          TcpRow(1, "0200007F:0599", "0A", "5");
  p.fds = {{3, "socket:[5]"}};
  tree.Add(52, p);
  EXPECT_TRUE(Fs(tree).ListeningSockets(52).empty());
}

TEST(ListeningSocketsTest, UnreadableDescriptorDirectory) {
  ProcTree tree;
  Process p;
  p.tcp = std::string(testing::kTcpHeader) + TcpRow(0, "0100007F:0599", "0A", "5");
  p.no_fd_dir = true;
  tree.Add(53, p);
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kWarn);
  EXPECT_TRUE(Fs(tree).ListeningSockets(53).empty());
  const std::string fd_dir = tree.root() + "/53/fd";
  EXPECT_EQ(capture.Lines(), (std::vector<std::string>{"[WARN] Error opening " + fd_dir + ":open " +
                                                       fd_dir + ": No such file or directory\n"}));
}

// A container process with HOSTNAME and the given kernel-form listening
// addresses.
Process Container(const std::string& ns, const std::vector<std::string>& tcp,
                  const std::vector<std::string>& tcp6) {
  Process p;
  p.environ = EnvWithHostname("0123456789ab");
  p.netns = ns;
  p.tcp = testing::kTcpHeader;
  p.tcp6 = testing::kTcpHeader;
  int inode = 500;
  for (const auto& a : tcp) {
    p.tcp += TcpRow(inode, a, "0A", std::to_string(inode));
    p.fds[inode] = "socket:[" + std::to_string(inode) + "]";
    ++inode;
  }
  for (const auto& a : tcp6) {
    p.tcp6 += TcpRow(inode, a, "0A", std::to_string(inode));
    p.fds[inode] = "socket:[" + std::to_string(inode) + "]";
    ++inode;
  }
  return p;
}

TEST(ListeningBindingsTest, Table) {
  struct Case {
    const char* name;
    Process p;
    const char* want;  // text form, or nullptr for none
  };
  Process host = Container("host", {"0100007F:0599"}, {});
  Process no_ns = Container("", {"0100007F:0599"}, {});
  Process no_id = Container("c9", {"0100007F:0599"}, {});
  no_id.environ = "PATH=/bin";
  Process dup = Container("c8", {"0100007F:0599"}, {});
  dup.fds[900] = dup.fds.begin()->second;  // the same socket through a second descriptor
  const Case cases[] = {
      {"container",
       Container("c1", {"0100007F:0599", "0500000A:0599"},
                 {"00000000000000000000000000000000:059A"}),
       "HN=0123456789ab@(127.0.0.1:1433,10.0.0.5:1433,[::]:1434)"},
      {"host namespace", host, nullptr},
      {"gone", no_ns, nullptr},
      {"no container id", no_id, nullptr},
      {"nothing listening", Container("c2", {}, {}), nullptr},
      {"only bad addresses", Container("c3", {"0100007F"}, {}), nullptr},
      {"bad address skipped", Container("c4", {"0100007F", "0100007F:0599"}, {}),
       "HN=0123456789ab@(127.0.0.1:1433)"},
      {"duplicated descriptor", dup, "HN=0123456789ab@(127.0.0.1:1433)"},
  };
  ProcTree tree;
  ProcFS fs = Fs(tree);
  int pid = 300;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree.Add(pid, c.p);
    auto b = fs.ListeningBindings(pid, true);
    ++pid;
    if (c.want == nullptr) {
      EXPECT_FALSE(b) << b->String();
    } else {
      ASSERT_TRUE(b);
      EXPECT_EQ(b->String(), c.want);
    }
  }
}

TEST(ListeningBindingsTest, WarningsOnlyWhenNotQuiet) {
  ProcTree tree;
  Process no_id = Container("c1", {"0100007F:0599"}, {});
  no_id.environ = "PATH=/bin";
  tree.Add(60, no_id);
  tree.Add(61, Container("c2", {"0100007F", "0100007F:0599"}, {}));
  ProcFS fs = Fs(tree);
  struct Case {
    int pid;
    bool quiet;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {60, true, {}},
      {60,
       false,
       {"[WARN] Cannot retrieve container name: environ.HOSTNAME not found ; cgroup not found\n"}},
      {61, true, {}},
      {61,
       false,
       {"[WARN] pid 61 error parsing TCP address: invalid kernel socket address \"0100007F\"\n"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.pid) + (c.quiet ? " quiet" : " loud"));
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kWarn);
    fs.ListeningBindings(c.pid, c.quiet);
    EXPECT_EQ(capture.Lines(), c.want);
  }
}

TEST(ListeningBindingsTest, DebugLinesNameInodesAndBinding) {
  ProcTree tree;
  tree.Add(62, Container("c1", {"0100007F:0599"}, {}));
  ProcFS fs = Fs(tree);
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kDebug);
  ASSERT_TRUE(fs.ListeningBindings(62, false));
  const std::string want = "pid 62 inode " + std::to_string(tree.Inode(tree.NsPath(62))) +
                           "(!=" + std::to_string(tree.HostInode()) + ") binding 127.0.0.1:1433";
  EXPECT_NE(capture.Text().find(want), std::string::npos) << capture.Text();
  EXPECT_NE(capture.Text().find("GLS pid 62 socket binding for inode 500: '127.0.0.1:1433'"),
            std::string::npos);
}

}  // namespace
}  // namespace zi::hostproc
