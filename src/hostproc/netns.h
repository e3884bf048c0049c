// Joining the network namespace of a containerised SQL Server.
//
// When the `binding` option names a container ("HN=0123456789ab@(...)"),
// the agent finds the one host process that listens on those addresses in
// that container (SetupNetNamespace), remembers it, and from then on creates
// every socket to the monitored server inside that process's network
// namespace (SetDefaultNetNamespace, EnterNetNamespace, NamespaceDialer). A
// watchdog ends the agent with exit status 0 once the process is gone, so a
// supervisor can start it again against the new container.
//
// A namespace switch belongs to one operating-system thread. The agent
// switches only around the work that makes server sockets and switches back
// afterwards, so its other traffic (the local aggregator, the service API)
// stays in the host namespace; SetupNetNamespace joins once to prove that
// joining works and then returns the calling thread to where it was.
//
// Thread-safety: every member may be called from any thread. One mutex
// guards the joined process id and the watchdog; no other lock is taken
// while it is held, except the logger's.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/mutex.h"
#include "base/signal.h"
#include "hostproc/bindings.h"
#include "hostproc/procfs.h"

namespace zi::hostproc {

// How the calling thread leaves and re-enters network namespaces. The real
// one uses /proc/thread-self/ns/net and setns(2); tests of the lookup logic
// on a fixture tree replace it.
class NamespaceSwitch {
 public:
  virtual ~NamespaceSwitch() = default;
  // An open descriptor of the calling thread's current network namespace,
  // owned by the caller.
  virtual base::Result<int> Current() = 0;
  // Moves the calling thread into the namespace `fd` refers to.
  virtual base::Result<void> Join(int fd) = 0;

  static NamespaceSwitch& Real();
};

// The calling thread inside a joined namespace until Restore or
// destruction, which return it to the namespace it came from. Move-only.
class ScopedNetNamespace {
 public:
  ScopedNetNamespace() = default;  // switched nothing
  ScopedNetNamespace(NamespaceSwitch* sw, int saved_fd) : sw_(sw), saved_fd_(saved_fd) {}
  ScopedNetNamespace(ScopedNetNamespace&& other) noexcept;
  ScopedNetNamespace& operator=(ScopedNetNamespace&& other) noexcept;
  ~ScopedNetNamespace() { Restore(); }

  // Idempotent. A failure to return is logged: the thread then stays in the
  // joined namespace.
  void Restore();

 private:
  NamespaceSwitch* sw_ = nullptr;
  int saved_fd_ = -1;
};

struct NetNsOptions {
  std::string proc_root = "/proc";
  // The host's network namespace inode (0: namespaces not supported).
  uint64_t default_inode = 0;
  std::set<std::string> local_names = LocalHostNames("");
  base::Clock* clock = &base::Clock::Real();
  NamespaceSwitch* ns_switch = &NamespaceSwitch::Real();
  // Ends the process; log::Exit unless a test replaces it.
  std::function<void(int code)> exit;
};

class NetNamespaces {
 public:
  explicit NetNamespaces(NetNsOptions options);
  // Stops the watchdog and closes the joined namespace (only tests ever
  // destroy one).
  ~NetNamespaces();
  NetNamespaces(const NetNamespaces&) = delete;
  NetNamespaces& operator=(const NetNamespaces&) = delete;

  const ProcFS& Proc() const { return proc_; }

  // True when the agent may go on: nothing to join (no namespace part and
  // none joined before), or the single process listening on `want` inside
  // its container was joined. Every failure is a warning and false.
  // Joining a second, different process is a Fault.
  bool SetupNetNamespace(const Bindings& want);

  // The processes (pid > 1, ascending) whose listening bindings contain
  // `want`, computed without warnings.
  std::vector<pid_t> Candidates(const Bindings& want) const;

  // The joined process id; 0 when none.
  pid_t JoinedPid() const { return joined_.load(); }

  // Moves the calling thread into the joined namespace until the result is
  // restored. With nothing joined, a guard that switched nothing. The
  // namespace is the one found at the first join, held open since, so a
  // reused pid can never lead elsewhere. Errors name the process:
  // "cannot join net namespace of PID <p>: ...".
  base::Result<ScopedNetNamespace> EnterNetNamespace();

  // EnterNetNamespace as an action to run when the caller is done. A failure
  // to join is a warning and the action does nothing.
  std::function<void()> SetDefaultNetNamespace();

 private:
  // Joins `pid` for the calling thread and returns the guard; the first
  // time, remembers the process and its namespace and starts the watchdog.
  base::Result<ScopedNetNamespace> Join(pid_t pid);
  // Moves the calling thread into the namespace `fd` (of process `pid`).
  base::Result<ScopedNetNamespace> Switch(pid_t pid, int fd);
  // Ends the process once `pid` no longer shows the namespace `inode`.
  void Watchdog(pid_t pid, uint64_t inode);

  ProcFS proc_;
  base::Clock& clock_;
  NamespaceSwitch& sw_;
  std::function<void(int)> exit_;

  std::atomic<pid_t> joined_{0};  // written under mu_, once
  base::Mutex mu_;  // guards ns_fd_, watchdog_ and the first join; innermost but for the logger's
  int ns_fd_ ZI_GUARDED_BY(mu_) = -1;  // the joined namespace, open from the first join on
  std::thread watchdog_ ZI_GUARDED_BY(mu_);
  base::Signal stop_;
};

// The process-wide instance. Init must run once at start-up, before options
// are read; the functions below use the instance it made (a Fault before
// Init, and a second Init is a Fault too).
//
// StartupOptions: the real /proc, the default namespace inode from
// /proc/1/ns/net when the kernel release is at least 3.0.0, and the local
// host names with this machine's own.
NetNsOptions StartupOptions();
void Init(NetNsOptions options = StartupOptions());
NetNamespaces& Default();
bool SetupNetNamespace(const Bindings& want);
std::function<void()> SetDefaultNetNamespace();
base::Result<ScopedNetNamespace> EnterNetNamespace();

}  // namespace zi::hostproc
