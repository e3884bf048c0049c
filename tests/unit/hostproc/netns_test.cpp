#include "hostproc/netns.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <functional>
#include <map>
#include <mutex>
#include <thread>

#include "base/chan.h"
#include "base/clock.h"
#include "fakes/hostproc/fake_switch.h"
#include "fakes/hostproc/proc_tree.h"
#include "log/log.h"

namespace zi::hostproc {
namespace {

using testing::EnvWithHostname;
using testing::FakeSwitch;
using testing::Listener;
using testing::Process;
using testing::ProcTree;
using testing::TcpRow;

class NetNsTest : public ::testing::Test {
 protected:
  NetNsTest() : sw_(tree_.root() + "/1/ns/net") {}

  std::unique_ptr<NetNamespaces> Make() {
    NetNsOptions o;
    o.proc_root = tree_.root();
    o.default_inode = tree_.HostInode();
    o.local_names = LocalHostNames("testhost");
    o.clock = &clock_;
    o.ns_switch = &sw_;
    o.exit = [this](int code) { exits_.Send(code); };
    return std::make_unique<NetNamespaces>(std::move(o));
  }
  uint64_t Ino(int pid) { return ProcTree::Inode(tree_.NsPath(pid)); }

  ProcTree tree_;
  FakeSwitch sw_;
  base::FakeClock clock_;
  base::Chan<int> exits_{4};
};

const char* kDb = "HN=0123456789ab@(127.0.0.1:1433)";

TEST_F(NetNsTest, SetupFindsTheOneListener) {
  struct Case {
    const char* name;
    std::map<int, Process> procs;
    const char* want;
    bool ok;
    int joined;
    std::string line;  // the warning or info line expected (without level prefix)
  };
  const Case cases[] = {
      {"one container",
       {{300, Listener("c1", "0123456789ab", {"0100007F:0599"})}},
       kDb,
       true,
       300,
       "Joined net namespace of PID 300"},
      {"more addresses than wanted",
       {{300, Listener("c1", "0123456789ab", {"0500000A:0599", "0100007F:0599"})}},
       kDb,
       true,
       300,
       "Joined net namespace of PID 300"},
      {"the right container among others",
       {{300, Listener("c1", "aaaaaaaaaaaa", {"0100007F:0599"})},
        {301, Listener("c2", "0123456789ab", {"0100007F:0599"})},
        {302, Listener("host", "0123456789ab", {"0100007F:0599"})}},
       kDb,
       true,
       301,
       "Joined net namespace of PID 301"},
      {"two processes in one container",
       {{300, Listener("c1", "0123456789ab", {"0100007F:0599"})},
        {301, Listener("c1", "0123456789ab", {"0100007F:0599"})}},
       kDb,
       false,
       0,
       "Bindings HN=0123456789ab@(127.0.0.1:1433) match 2>1 PIDs: [300 301]"},
      {"none listening there",
       {{300, Listener("c1", "0123456789ab", {"0100007F:059A"})}},
       kDb,
       false,
       0,
       "SetupNetNamespace cannot match bindings HN=0123456789ab@(127.0.0.1:1433)"},
      {"host namespace only",
       {{300, Listener("host", "0123456789ab", {"0100007F:0599"})}},
       kDb,
       false,
       0,
       "SetupNetNamespace cannot match bindings HN=0123456789ab@(127.0.0.1:1433)"},
      {"no namespace part",
       {{300, Listener("c1", "0123456789ab", {"0100007F:0599"})}},
       "127.0.0.1:1433",
       true,
       0,
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    for (const auto& [pid, p] : c.procs) tree_.Add(pid, p);
    {
      auto ns = Make();
      log::ScopedCapture capture;
      auto want = ParseBindings(c.want);
      ASSERT_TRUE(want);
      EXPECT_EQ(ns->SetupNetNamespace(*want), c.ok);
      EXPECT_EQ(ns->JoinedPid(), c.joined);
      if (c.line.empty()) {
        EXPECT_EQ(capture.Text(), "");
      } else {
        EXPECT_NE(capture.Text().find("] " + c.line + "\n"), std::string::npos) << capture.Text();
      }
      if (c.joined != 0) {
        // Joined to prove it works, then back to the host namespace.
        EXPECT_EQ(sw_.Joins(), (std::vector<uint64_t>{Ino(c.joined), tree_.HostInode()}));
      } else {
        EXPECT_TRUE(sw_.Joins().empty());
      }
    }
    for (const auto& [pid, p] : c.procs) tree_.Remove(pid);
    sw_.Reset();
  }
}

TEST_F(NetNsTest, JoinFailures) {
  tree_.Add(300, Listener("c1", "0123456789ab", {"0100007F:0599"}));
  auto ns = Make();
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kWarn);
  sw_.SetFail(true);
  EXPECT_FALSE(ns->SetupNetNamespace(*ParseBindings(kDb)));
  EXPECT_EQ(ns->JoinedPid(), 0);
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"[WARN] Cannot join net namespace of PID 300\n"}));
  auto entered = ns->EnterNetNamespace();  // nothing joined yet: nothing to do
  EXPECT_TRUE(entered);
}

TEST_F(NetNsTest, AfterJoining) {
  tree_.Add(300, Listener("c1", "0123456789ab", {"0100007F:0599"}));
  tree_.Add(301, Listener("c2", "bbbbbbbbbbbb", {"0100007F:0599"}));
  auto ns = Make();
  ASSERT_TRUE(ns->SetupNetNamespace(*ParseBindings(kDb)));
  log::ScopedCapture capture;
  log::SetLevel(log::LogLevel::kWarn);

  // The same process again is fine.
  EXPECT_TRUE(ns->SetupNetNamespace(*ParseBindings(kDb)));
  // Back to the host namespace is refused.
  EXPECT_FALSE(ns->SetupNetNamespace(*ParseBindings("127.0.0.1:1433")));
  EXPECT_EQ(capture.Lines(),
            (std::vector<std::string>{"[WARN] Cannot change non-default namespace 300 to 0\n"}));
  // A second container is a programming error.
  EXPECT_THROW(ns->SetupNetNamespace(*ParseBindings("HN=bbbbbbbbbbbb@(127.0.0.1:1433)")),
               base::Fault);
  EXPECT_EQ(ns->JoinedPid(), 300);
}

TEST_F(NetNsTest, DefaultNamespaceAroundServerWork) {
  tree_.Add(300, Listener("c1", "0123456789ab", {"0100007F:0599"}));
  const uint64_t host = tree_.HostInode();
  auto ns = Make();

  // Nothing joined: the action changes nothing.
  auto release = ns->SetDefaultNetNamespace();
  EXPECT_EQ(sw_.CurrentInode(host), host);
  release();
  EXPECT_TRUE(sw_.Joins().empty());

  ASSERT_TRUE(ns->SetupNetNamespace(*ParseBindings(kDb)));
  EXPECT_EQ(sw_.CurrentInode(host), host);
  release = ns->SetDefaultNetNamespace();
  EXPECT_EQ(sw_.CurrentInode(host), Ino(300));
  release();
  EXPECT_EQ(sw_.CurrentInode(host), host);
  release();  // a second call does not switch again
  EXPECT_EQ(sw_.Joins(), (std::vector<uint64_t>{Ino(300), host, Ino(300), host}));

  // Other threads are never moved by this one's switch.
  release = ns->SetDefaultNetNamespace();
  uint64_t other = 0;
  std::thread([&] { other = sw_.CurrentInode(host); }).join();
  EXPECT_EQ(other, host);
  release();

  // A failed switch is a warning and leaves the thread where it is.
  sw_.SetFail(true);
  {
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kWarn);
    release = ns->SetDefaultNetNamespace();
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"[WARN] Cannot join net namespace of PID 300\n"}));
  }
  release();
  EXPECT_EQ(sw_.CurrentInode(host), host);
  auto entered = ns->EnterNetNamespace();
  ASSERT_FALSE(entered);
  EXPECT_EQ(entered.error().message(),
            "cannot join net namespace of PID 300: setns: Operation not permitted");
}

TEST_F(NetNsTest, EnterUsesTheNamespaceFoundAtJoin) {
  tree_.Add(300, Listener("c1", "0123456789ab", {"0100007F:0599"}));
  const uint64_t container = Ino(300);
  const uint64_t host = tree_.HostInode();
  auto ns = Make();
  ASSERT_TRUE(ns->SetupNetNamespace(*ParseBindings(kDb)));
  // The process ends and its pid goes to a process of the host namespace.
  tree_.Remove(300);
  tree_.Add(300, Listener("host", "0123456789ab", {"0100007F:0599"}));
  ASSERT_EQ(Ino(300), host);
  auto entered = ns->EnterNetNamespace();
  ASSERT_TRUE(entered) << entered.error().message();
  EXPECT_EQ(sw_.CurrentInode(host), container);
  entered->Restore();
  EXPECT_EQ(sw_.CurrentInode(host), host);
}

TEST_F(NetNsTest, WatchdogExitsTenSecondsAfterTheProcessDisappears) {
  struct Case {
    const char* name;
    std::function<void(ProcTree&)> end;  // how the process goes away
  };
  const Case cases[] = {
      {"directory gone", [](ProcTree& t) { t.Remove(300); }},
      {"pid reused in the host namespace",
       [](ProcTree& t) {
         t.Remove(300);
         t.Add(300, Process{});
       }},
      {"pid reused in another container",
       [](ProcTree& t) {
         t.Remove(300);
         t.Add(300, Listener("c2", "0123456789ab", {"0100007F:0599"}));
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    tree_.Add(300, Listener("c1", "0123456789ab", {"0100007F:0599"}));
    auto ns = Make();
    log::ScopedCapture capture;
    log::SetLevel(log::LogLevel::kWarn);
    ASSERT_TRUE(ns->SetupNetNamespace(*ParseBindings(kDb)));

    // Alive at the first check: the watchdog waits for the next one.
    clock_.WaitForTimers(1);
    clock_.Advance(base::seconds(5));
    clock_.WaitForTimers(1);
    EXPECT_EQ(capture.Text(), "");
    EXPECT_FALSE(exits_.TryRecv());

    c.end(tree_);
    clock_.Advance(base::seconds(5));
    clock_.WaitForTimers(1);  // the 10 s pause has started
    EXPECT_EQ(capture.Lines(),
              (std::vector<std::string>{"[WARN] PID 300 disappeared, exiting in 10 seconds\n"}));
    clock_.Advance(base::seconds(9));
    EXPECT_FALSE(exits_.TryRecv());
    clock_.Advance(base::seconds(1));
    EXPECT_EQ(exits_.Recv(), std::optional<int>(0));
    ns.reset();
    tree_.Remove(300);
  }
}

TEST_F(NetNsTest, WatchdogStopsWithItsOwner) {
  tree_.Add(300, Listener("c1", "0123456789ab", {"0100007F:0599"}));
  auto ns = Make();
  ASSERT_TRUE(ns->SetupNetNamespace(*ParseBindings(kDb)));
  clock_.WaitForTimers(1);
  tree_.Remove(300);
  clock_.Advance(base::seconds(5));
  clock_.WaitForTimers(1);
  ns.reset();  // stops during the pause: no exit
  clock_.Advance(base::seconds(10));
  EXPECT_FALSE(exits_.TryRecv());
}

// The only test here that touches the process-wide instance.
TEST(ProcessWideTest, InitOnceThenForward) {
  EXPECT_THROW(Default(), base::Fault);
  ProcTree tree;
  tree.Add(300, Listener("c1", "0123456789ab", {"0100007F:0599"}));
  static FakeSwitch sw(tree.root() + "/1/ns/net");
  NetNsOptions o;
  o.proc_root = tree.root();
  o.default_inode = tree.HostInode();
  o.ns_switch = &sw;
  o.exit = [](int) {};
  Init(std::move(o));
  EXPECT_THROW(Init(), base::Fault);
  EXPECT_EQ(Default().Proc().Root(), tree.root());
  EXPECT_EQ(Default().Candidates(*ParseBindings("HN=0123456789ab@(127.0.0.1:1433)")),
            (std::vector<pid_t>{300}));
  EXPECT_TRUE(SetupNetNamespace(*ParseBindings("127.0.0.1:1433")));
  EXPECT_EQ(Default().JoinedPid(), 0);
  SetDefaultNetNamespace()();
  EXPECT_TRUE(sw.Joins().empty());
}

TEST(ProcessWideTest, StartupOptionsReadThisMachine) {
  char host[256] = {};
  ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
  NetNsOptions o = StartupOptions();
  EXPECT_EQ(o.proc_root, "/proc");
  EXPECT_EQ(o.local_names, LocalHostNames(host));
}

}  // namespace
}  // namespace zi::hostproc
