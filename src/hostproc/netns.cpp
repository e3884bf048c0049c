/*
 * Finds the one process whose listening bindings cover the wanted ones, moves the calling thread
 * into its network namespace, and lets later callers enter that namespace again. SetupNetNamespace
 * picks the pid and hands it to Join, which opens the namespace, switches through Switch, and on
 * the first join records the descriptor and starts the watchdog. EnterNetNamespace then needs only
 * the recorded descriptor. Each switch yields a guard holding the previous namespace, which must
 * be restored on the thread that switched, because setns moves only its caller. The free functions
 * at the end forward to one instance that Init has to create first.
 */
#include "hostproc/netns.h"

#include <fcntl.h>
#include <sched.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "aggregator/selfmetrics.h"
#include "base/exit_codes.h"
#include "log/log.h"

namespace zi::hostproc {

namespace {

base::Error Errno(const std::string& what, int err) {
  return base::Error(what + ": " + std::strerror(err), base::ErrorKind::kIo, err);
}

class RealSwitch final : public NamespaceSwitch {
 public:
  base::Result<int> Current() override {
    // thread-self: the namespace of this thread, not of the main thread.
    int fd = ::open("/proc/thread-self/ns/net", O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::unexpected(Errno("open /proc/thread-self/ns/net", errno));
    return fd;
  }
  base::Result<void> Join(int fd) override {
    // CLONE_NEWNET makes setns refuse a descriptor that refers to some other kind of namespace.
    if (::setns(fd, CLONE_NEWNET) != 0) return std::unexpected(Errno("setns", errno));
    return {};
  }
};

// Go's %v of a list of numbers: "[12 34]".
std::string PidList(const std::vector<pid_t>& pids) {
  std::string out = "[";
  for (size_t i = 0; i < pids.size(); ++i) {
    if (i > 0) out += ' ';
    out += std::to_string(pids[i]);
  }
  return out + "]";
}

}  // namespace

NamespaceSwitch& NamespaceSwitch::Real() {
  static RealSwitch real;
  return real;
}

// The source is emptied so that exactly one guard switches back and closes the descriptor;
// otherwise destroying the moved-from guard would end the switch early.
ScopedNetNamespace::ScopedNetNamespace(ScopedNetNamespace&& other) noexcept
    : sw_(other.sw_), saved_fd_(other.saved_fd_) {
  other.sw_ = nullptr;
  other.saved_fd_ = -1;
}

ScopedNetNamespace& ScopedNetNamespace::operator=(ScopedNetNamespace&& other) noexcept {
  if (this != &other) {
    // Gives up this guard's own switch first, or its saved descriptor would leak and the thread
    // would never return to that namespace.
    Restore();
    sw_ = other.sw_;
    saved_fd_ = other.saved_fd_;
    other.sw_ = nullptr;
    other.saved_fd_ = -1;
  }
  return *this;
}

// A null sw_ means nothing was switched or the guard was already restored. The descriptor is
// closed and the fields cleared even when the switch back fails, so a second call does not retry.
void ScopedNetNamespace::Restore() {
  if (sw_ == nullptr) return;
  if (auto r = sw_->Join(saved_fd_); !r) {
    log::Warnln("Cannot return to the previous net namespace:", r.error());
  }
  ::close(saved_fd_);
  sw_ = nullptr;
  saved_fd_ = -1;
}

// The clock and the switch are kept as references, so both pointers must be non-null and their
// objects must outlive this one.
NetNamespaces::NetNamespaces(NetNsOptions options)
    : proc_(std::move(options.proc_root), options.default_inode, std::move(options.local_names)),
      clock_(*options.clock),
      sw_(*options.ns_switch),
      exit_(options.exit ? std::move(options.exit) : [](int code) { log::Exit(code); }) {}

NetNamespaces::~NetNamespaces() {
  stop_.Fire();
  std::thread t;
  {
    // The thread is moved out under the lock but joined after its release, so mu_ is not held
    // while waiting for the watchdog to notice stop_.
    base::MutexLock lock(mu_);
    t = std::move(watchdog_);
  }
  if (t.joinable()) t.join();
  if (ns_fd_ >= 0) ::close(ns_fd_);
}

std::vector<pid_t> NetNamespaces::Candidates(const Bindings& want) const {
  std::vector<pid_t> found;
  for (pid_t pid : proc_.Pids()) {
    // `want` converts to a filled optional, so a process without bindings (nullopt) does not
    // match.
    if (Contains(proc_.ListeningBindings(pid, /*quiet=*/true), want)) found.push_back(pid);
  }
  return found;
}

bool NetNamespaces::SetupNetNamespace(const Bindings& want) {
  if (want.ns.empty()) {
    // An empty namespace asks for the host's own, which is fine only while nothing has been
    // joined; a recorded join is not undone.
    if (pid_t joined = joined_.load(); joined != 0) {
      log::Warnln("Cannot change non-default namespace", joined, "to", 0);
      return false;
    }
    return true;
  }
  std::vector<pid_t> found = Candidates(want);
  // Processes sharing an inherited listening socket can each match; pids 40 and 41, for instance,
  // are reported as "[40 41]" and refused rather than one being picked.
  if (found.size() > 1) {
    log::Warnf("Bindings %s match %d>1 PIDs: %v", want.String(), found.size(), PidList(found));
    return false;
  }
  if (found.empty()) {
    log::Warnln("SetupNetNamespace cannot match bindings", want.String());
    return false;
  }
  const pid_t pid = found.front();
  auto guard = Join(pid);
  if (!guard) return false;
  log::Println("Joined net namespace of PID", pid);
  // The calling thread goes back to the host namespace at the end of this
  // scope: only server sockets are made inside the container's namespace.
  return true;
}

// This first check runs without the lock and settles the usual cases: another pid is a Fault, the
// same pid re-enters through the stored descriptor. Only a first join goes on to open the
// namespace.
base::Result<ScopedNetNamespace> NetNamespaces::Join(pid_t pid) {
  const pid_t joined = joined_.load();
  if (joined != 0 && joined != pid)
    throw base::Fault("setupNetNamespace: tried to join a 2nd namespace");
  if (joined == pid) return EnterNetNamespace();

  const std::string path = proc_.NetNsPath(pid);
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // Built before the warning is logged, since logging may overwrite errno.
    base::Error err = Errno("open " + path, errno);
    log::Warnln("Cannot find net namespace of PID", pid);
    return base::Fail(
        "cannot find net namespace of PID " + std::to_string(pid) + ": " + err.message(),
        base::ErrorKind::kNotFound);
  }
  auto guard = Switch(pid, fd);
  if (!guard) {
    ::close(fd);
    return guard;
  }
  struct stat st {};
  // Taken from the open descriptor, not from the path, so the watchdog compares against the
  // namespace that was really joined.
  const uint64_t inode = ::fstat(fd, &st) == 0 ? static_cast<uint64_t>(st.st_ino) : 0;

  base::MutexLock lock(mu_);
  // Two threads can both get this far, so the state is checked again under the lock. The first one
  // hands fd over to ns_fd_; the other closes its own copy, which does not undo its switch,
  // because a thread stays in a namespace without an open descriptor.
  if (joined_.load() == 0) {
    // The descriptor stays open for the life of the process: later switches
    // use it rather than the pid, which the kernel may give to another
    // process once this one is gone.
    ns_fd_ = fd;
    joined_.store(pid);
    watchdog_ = std::thread([this, pid, inode] { Watchdog(pid, inode); });
  } else {
    ::close(fd);
    // Another thread joined a different process in the meantime.
    if (joined_.load() != pid)
      throw base::Fault("setupNetNamespace: tried to join a 2nd namespace");
  }
  return guard;
}

base::Result<ScopedNetNamespace> NetNamespaces::Switch(pid_t pid, int fd) {
  // The way back is secured before the thread moves; if this fails, the thread has not left its
  // namespace. `fd` stays the caller's in every outcome.
  auto saved = sw_.Current();
  if (!saved) {
    log::Warnln("Cannot join net namespace of PID", pid);
    return base::Fail(
        "cannot join net namespace of PID " + std::to_string(pid) + ": " + saved.error().message(),
        base::ErrorKind::kIo);
  }
  if (auto joined = sw_.Join(fd); !joined) {
    ::close(*saved);
    log::Warnln("Cannot join net namespace of PID", pid);
    return base::Fail(
        "cannot join net namespace of PID " + std::to_string(pid) + ": " + joined.error().message(),
        base::ErrorKind::kIo);
  }
  return ScopedNetNamespace(&sw_, *saved);
}

base::Result<ScopedNetNamespace> NetNamespaces::EnterNetNamespace() {
  int fd = -1;
  pid_t pid = 0;
  {
    // Both values are read under one lock so that they belong to the same join; the switch itself
    // runs after the lock is released.
    base::MutexLock lock(mu_);
    pid = joined_.load();
    fd = ns_fd_;
  }
  if (pid == 0) return ScopedNetNamespace();
  // ns_fd_ is never closed while this object lives.
  return Switch(pid, fd);
}

std::function<void()> NetNamespaces::SetDefaultNetNamespace() {
  auto guard = EnterNetNamespace();
  if (!guard) return [] {};
  // std::function needs a copyable callable and the guard is move-only, hence the shared pointer.
  // Copies of the action share one guard, and dropping the last copy uncalled also restores, on
  // whichever thread drops it.
  auto held = std::make_shared<ScopedNetNamespace>(std::move(*guard));
  return [held] { held->Restore(); };
}

// Polls every 5 seconds, so a process that vanishes just after a check is noticed about 5 seconds
// later and the exit follows 10 seconds after that, some 15 seconds in all. Firing stop_ ends
// either wait without exiting.
void NetNamespaces::Watchdog(pid_t pid, uint64_t inode) {
  log::Debug("pidWatchdog(", pid, ")");
  for (;;) {
    if (stop_.WaitFor(clock_, base::seconds(5))) return;
    // A different namespace under the same pid means the pid was reused.
    if (proc_.NetNsInode(pid) == inode) continue;
    log::Warnln("PID", pid, "disappeared, exiting in 10 seconds");
    // The pause lets the last samples and the log reach their destinations.
    if (stop_.WaitFor(clock_, base::seconds(10))) return;
    exit_(base::kExitOk);
    return;
  }
}

namespace {
base::Mutex g_mu;  // guards g_default; a leaf
std::unique_ptr<NetNamespaces> g_default ZI_GUARDED_BY(g_mu);
}  // namespace

NetNsOptions StartupOptions() {
  std::string release;
  if (auto r = aggregator::sys::GetOsRelease(); r) release = *r;
  char host[256] = {};
  // Passing one byte less than the buffer keeps the final zero in place, because gethostname may
  // leave a truncated name unterminated.
  if (::gethostname(host, sizeof host - 1) != 0) host[0] = '\0';
  NetNsOptions options;
  options.default_inode = DefaultNamespaceInode(options.proc_root, release);
  options.local_names = LocalHostNames(host);
  return options;
}

void Init(NetNsOptions options) {
  base::MutexLock lock(g_mu);
  if (g_default) throw base::Fault("ps::Init called twice");
  g_default = std::make_unique<NetNamespaces>(std::move(options));
}

NetNamespaces& Default() {
  base::MutexLock lock(g_mu);
  if (!g_default) throw base::Fault("ps::Init has not run");
  // The reference stays usable after the lock is released, since Init sets the instance once and
  // nothing replaces it.
  return *g_default;
}

bool SetupNetNamespace(const Bindings& want) { return Default().SetupNetNamespace(want); }
std::function<void()> SetDefaultNetNamespace() { return Default().SetDefaultNetNamespace(); }
base::Result<ScopedNetNamespace> EnterNetNamespace() { return Default().EnterNetNamespace(); }

}  // namespace zi::hostproc
