// A /proc tree written by the test into a temporary directory, with the
// files the namespace lookups read: <pid>/environ, <pid>/cgroup,
// <pid>/net/tcp, <pid>/net/tcp6, <pid>/ns/net and <pid>/fd/<n> symlinks.
//
// Namespace files are plain files whose inode numbers stand for namespaces:
// 1/ns/net is the host's; a process in the host namespace gets a hard link
// to it, processes of one container share a hard-linked file of their own.
#pragma once

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

namespace zi::hostproc::testing {

namespace fs = std::filesystem;

inline const char* kTcpHeader =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout "
    "inode\n";

// One row of net/tcp{,6}: local address, state, inode.
inline std::string TcpRow(int sl, const std::string& local, const std::string& state,
                          const std::string& inode) {
  return "   " + std::to_string(sl) + ": " + local + " 00000000:0000 " + state +
         " 00000000:00000000 00:00000000 00000000     0        0 " + inode +
         " 1 0000000000000000 100 0 0 10 0\n";
}

struct Process {
  std::string environ;  // entries separated by '\0'; absent when `no_environ`
  bool no_environ = false;
  std::string cgroup;  // absent when `no_cgroup`
  bool no_cgroup = true;
  std::string tcp;  // whole file; absent when empty
  std::string tcp6;
  std::map<int, std::string> fds;  // fd number -> link target
  bool no_fd_dir = false;
  // "host": hard link to the host namespace; "" no ns/net file; any other
  // name: a container namespace shared by every process naming it.
  std::string netns = "host";
};

class ProcTree {
 public:
  ProcTree() {
    std::string t = (fs::temp_directory_path() / "zi-proc-XXXXXX").string();
    char* d = ::mkdtemp(t.data());
    root_ = d ? d : "";
    fs::create_directories(root_ + "/1/ns");
    std::ofstream(root_ + "/1/ns/net") << "host";
    fs::create_directories(root_ + "/.ns");
  }
  ~ProcTree() {
    std::error_code ec;
    fs::remove_all(root_, ec);
  }
  ProcTree(const ProcTree&) = delete;
  ProcTree& operator=(const ProcTree&) = delete;

  const std::string& root() const { return root_; }
  uint64_t HostInode() const { return Inode(root_ + "/1/ns/net"); }
  static uint64_t Inode(const std::string& path) {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
  }

  void Add(int pid, const Process& p) {
    const std::string dir = root_ + "/" + std::to_string(pid);
    fs::create_directories(dir + "/ns");
    fs::create_directories(dir + "/net");
    if (!p.no_environ) std::ofstream(dir + "/environ", std::ios::binary) << p.environ;
    if (!p.no_cgroup) std::ofstream(dir + "/cgroup") << p.cgroup;
    if (!p.tcp.empty()) std::ofstream(dir + "/net/tcp") << p.tcp;
    if (!p.tcp6.empty()) std::ofstream(dir + "/net/tcp6") << p.tcp6;
    if (!p.no_fd_dir) {
      fs::create_directories(dir + "/fd");
      for (const auto& [n, target] : p.fds)
        fs::create_symlink(target, dir + "/fd/" + std::to_string(n));
    }
    if (p.netns == "host") {
      fs::create_hard_link(root_ + "/1/ns/net", dir + "/ns/net");
    } else if (!p.netns.empty()) {
      const std::string shared = root_ + "/.ns/" + p.netns;
      if (!fs::exists(shared)) std::ofstream(shared) << p.netns;
      fs::create_hard_link(shared, dir + "/ns/net");
    }
  }

  // The process ends: its directory goes away.
  void Remove(int pid) { fs::remove_all(root_ + "/" + std::to_string(pid)); }

  std::string NsPath(int pid) const { return root_ + "/" + std::to_string(pid) + "/ns/net"; }

 private:
  std::string root_;
};

// The environment of a process with HOSTNAME=`host`.
inline std::string EnvWithHostname(const std::string& host) {
  using namespace std::string_literals;
  return "PATH=/usr/bin\0HOSTNAME="s + host + "\0HOME=/\0"s;
}

}  // namespace zi::hostproc::testing
