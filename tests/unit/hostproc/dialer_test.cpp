/*
 * Checks that NamespaceDialer runs the inner dial inside the network namespace joined through
 * NetNamespaces and brings the thread back afterwards. ProcTree supplies a fake /proc with process
 * 300 in a container, FakeSwitch tracks the namespace the thread is in, and RecordingDialer notes
 * it at each dial. The steps use the same objects in order, so a join made in one step holds for
 * the next.
 */
#include "hostproc/dialer.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "fakes/hostproc/fake_switch.h"
#include "fakes/hostproc/proc_tree.h"
#include "log/log.h"

namespace zi::hostproc {
namespace {

using testing::FakeSwitch;
using testing::Listener;
using testing::ProcTree;

// Records the namespace each dial ran in and refuses it (no socket is
// needed to see where the dial happened).
class RecordingDialer : public tds::Dialer {
 public:
  RecordingDialer(FakeSwitch& sw, uint64_t host) : sw_(sw), host_(host) {}
  base::Result<std::unique_ptr<tds::NetConn>> Dial(const tds::Context&, std::string_view network,
                                                   std::string_view address) override {
    // Noted before the refusal, so an unchanged list proves that the inner dialer was not called.
    seen.push_back(sw_.CurrentInode(host_));
    return base::Fail("refused " + std::string(network) + " " + std::string(address));
  }
  std::vector<uint64_t> seen;

 private:
  FakeSwitch& sw_;
  uint64_t host_;
};

TEST(NamespaceDialerTest, DialsInsideTheJoinedNamespace) {
  ProcTree tree;
  tree.Add(300, Listener("c1", "0123456789ab", {"0100007F:0599"}));
  const uint64_t host = tree.HostInode();
  const uint64_t container = ProcTree::Inode(tree.NsPath(300));
  FakeSwitch sw(tree.root() + "/1/ns/net");
  NetNsOptions o;
  o.proc_root = tree.root();
  o.default_inode = host;
  base::FakeClock clock;
  o.clock = &clock;
  o.ns_switch = &sw;
  o.exit = [](int) {};
  // The options keep pointers to clock and sw, so both are declared earlier and outlive ns.
  NetNamespaces ns(std::move(o));
  auto inner = std::make_shared<RecordingDialer>(sw, host);
  NamespaceDialer dialer(inner, ns);

  struct Step {
    const char* name;
    bool join_first;  // run SetupNetNamespace before this dial
    bool fail_switch;
    std::string want_error;
    std::vector<uint64_t> want_seen;  // all dials so far
  };
  // The last step has no join of its own and depends on the second, so the order matters.
  const Step steps[] = {
      {"nothing joined: dial where we are", false, false, "refused tcp 127.0.0.1:1433", {host}},
      {"joined: dial inside", true, false, "refused tcp 127.0.0.1:1433", {host, container}},
      {"cannot switch: no dial at all",
       false,
       true,
       "cannot join net namespace of PID 300: setns: Operation not permitted",
       {host, container}},
  };
  log::ScopedCapture capture;
  for (const Step& s : steps) {
    SCOPED_TRACE(s.name);
    if (s.join_first) {
      ASSERT_TRUE(ns.SetupNetNamespace(*ParseBindings("HN=0123456789ab@(127.0.0.1:1433)")));
    }
    sw.SetFail(s.fail_switch);
    auto conn = dialer.Dial(tds::Context{}, "tcp", "127.0.0.1:1433");
    ASSERT_FALSE(conn);
    EXPECT_EQ(conn.error().message(), s.want_error);
    EXPECT_EQ(inner->seen, s.want_seen);
    // The dialing thread always ends where it started.
    EXPECT_EQ(sw.CurrentInode(host), host);
  }
}

}  // namespace
}  // namespace zi::hostproc
