// What /proc tells about other processes' network namespaces: the namespace
// inode, the container a process runs in, and the TCP addresses it listens
// on inside its own namespace.
//
// The /proc root is a parameter so that tests can point it at a tree of
// files they wrote themselves (status, environ, cgroup, net/tcp, net/tcp6,
// ns/net and fd/<n> symlinks to "socket:[<inode>]").
//
// Thread-safety: a ProcFS is immutable after construction; every member may
// be called from any thread. Lookups log through the process-wide logger.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "hostproc/bindings.h"

namespace zi::hostproc {

// The names that always mean "this machine": "", "localhost",
// "localhost.localdomain", "127.0.0.1", "localhost6",
// "localhost6.localdomain6", the ip6-* names of /etc/hosts, plus
// `own_hostname` trimmed and in lower case.
std::set<std::string> LocalHostNames(std::string_view own_hostname);

// The inode of the namespace file `path` (a /proc/<pid>/ns/net entry);
// 0 when it cannot be read.
uint64_t NamespaceInode(const std::string& path);

// The inode of <proc_root>/1/ns/net when the kernel release `os_release`
// parses as a version of at least 3.0.0; otherwise, or when that file
// cannot be read, 0 (namespaces not supported).
uint64_t DefaultNamespaceInode(const std::string& proc_root, std::string_view os_release);

// The container identifier from the texts of a process's environ and cgroup
// files (nullptr: the file could not be read); see ProcFS::ContainerId.
base::Result<std::string> ParseContainerId(const std::string* environ, const std::string* cgroup,
                                           const std::set<std::string>& local_names);

// A listening row of /proc/<pid>/net/tcp{,6}: the local address in kernel
// form and the socket inode, both as the kernel wrote them.
struct TcpListener {
  std::string local;
  std::string inode;
  bool operator==(const TcpListener&) const = default;
};

// The listening rows (state 0A) of a socket table read from `path`. The
// first line is the header; a line of at most 9 fields is a warning naming
// `path`, unless it is fewer than 3 fields of zeros (or empty).
std::vector<TcpListener> ParseTcpTable(std::string_view path, std::string_view text);

class ProcFS {
 public:
  // `default_inode`: the host's network namespace inode (0: no namespace
  // support). `local_names`: as LocalHostNames gives them.
  ProcFS(std::string proc_root, uint64_t default_inode, std::set<std::string> local_names);

  const std::string& Root() const { return root_; }
  uint64_t DefaultInode() const { return default_inode_; }
  // <root>/<pid>/ns/net.
  std::string NetNsPath(pid_t pid) const;
  // The network namespace inode of `pid`; 0 when the process is gone.
  uint64_t NetNsInode(pid_t pid) const { return NamespaceInode(NetNsPath(pid)); }

  // The directories of the root named by a decimal number above 1, in
  // ascending order.
  std::vector<pid_t> Pids() const;

  // "HN=<12 lower-case hex>" from the HOSTNAME of the process's environment
  // or from a docker devices cgroup, or "LX=<name>" from a systemd-managed
  // LXC devices cgroup. The error joins every failed step's reason with "; ".
  base::Result<std::string> ContainerId(pid_t pid) const;

  // The kernel-form local addresses ("0100007F:0599") of the listening TCP
  // sockets the process holds open, from net/tcp then net/tcp6.
  std::vector<std::string> ListeningSockets(pid_t pid) const;

  // The listening addresses of a process in a container namespace other than
  // the host's, with its container identifier as namespace; none for
  // processes in the host namespace, gone, outside any recognised container
  // or without a listening address. `quiet` suppresses the warnings about
  // the container name and unparsable addresses.
  std::optional<Bindings> ListeningBindings(pid_t pid, bool quiet) const;

 private:
  std::string PidDir(pid_t pid) const;

  std::string root_;
  uint64_t default_inode_;
  std::set<std::string> local_names_;
};

}  // namespace zi::hostproc
