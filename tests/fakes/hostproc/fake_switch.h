// A stand-in for setns(2) that remembers, per thread, which namespace file
// (by inode) the thread is in, and a container process for the /proc tree.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <filesystem>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "fakes/hostproc/proc_tree.h"
#include "hostproc/netns.h"

namespace zi::hostproc::testing {

// Every thread starts in the namespace of the file `home`.
class FakeSwitch : public NamespaceSwitch {
 public:
  explicit FakeSwitch(std::string home) : home_(std::move(home)) {}

  base::Result<int> Current() override {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = current_.find(std::this_thread::get_id());
    std::string path = home_;
    if (it != current_.end()) path = paths_[it->second];
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return base::Fail("open " + path);
    return fd;
  }
  base::Result<void> Join(int fd) override {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return base::Fail("fstat");
    std::lock_guard<std::mutex> lock(mu_);
    if (fail_) return base::Fail("setns: Operation not permitted", base::ErrorKind::kIo, EPERM);
    joins_.push_back(st.st_ino);
    current_[std::this_thread::get_id()] = st.st_ino;
    char link[64];
    std::snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    paths_[st.st_ino] = std::filesystem::read_symlink(link).string();
    return {};
  }

  // The namespace the calling thread is in; `host` when it never moved.
  uint64_t CurrentInode(uint64_t host) {
    std::lock_guard<std::mutex> lock(mu_);
    auto it = current_.find(std::this_thread::get_id());
    return it == current_.end() ? host : it->second;
  }
  std::vector<uint64_t> Joins() {
    std::lock_guard<std::mutex> lock(mu_);
    return joins_;
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = false;
    joins_.clear();
    current_.clear();
    paths_.clear();
  }
  void SetFail(bool fail) {
    std::lock_guard<std::mutex> lock(mu_);
    fail_ = fail;
  }

 private:
  std::string home_;
  std::mutex mu_;  // guards everything below
  bool fail_ = false;
  std::vector<uint64_t> joins_;
  std::map<std::thread::id, uint64_t> current_;
  std::map<uint64_t, std::string> paths_;
};

// A container process listening on `addresses` (kernel form, net/tcp).
inline Process Listener(const std::string& ns, const std::string& hostname,
                        const std::vector<std::string>& addresses) {
  Process p;
  p.environ = EnvWithHostname(hostname);
  p.netns = ns;
  p.tcp = kTcpHeader;
  int inode = 700;
  for (const auto& a : addresses) {
    p.tcp += TcpRow(inode, a, "0A", std::to_string(inode));
    p.fds[inode] = "socket:[" + std::to_string(inode) + "]";
    ++inode;
  }
  return p;
}

}  // namespace zi::hostproc::testing
