// Tiny loopback peers for the dialing tests: a TCP listener and a UDP
// responder on 127.0.0.1, port 0, each serving from its own thread and
// stopped by its destructor.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <functional>
#include <string>
#include <thread>
#include <vector>

namespace zi::tds::testing {

inline int BindLoopback(int type, uint16_t* port) {
  int fd = ::socket(AF_INET, type | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  a.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) return -1;
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  *port = ntohs(a.sin_port);
  return fd;
}

// Accepts connections and writes `greeting` to each.
class TcpListener {
 public:
  explicit TcpListener(std::string greeting = "") : greeting_(std::move(greeting)) {
    fd_ = BindLoopback(SOCK_STREAM, &port_);
    ::listen(fd_, 16);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        int c = ::accept(fd_, nullptr, nullptr);
        if (c < 0) continue;
        ++accepted_;
        if (!greeting_.empty()) (void)::send(c, greeting_.data(), greeting_.size(), MSG_NOSIGNAL);
        clients_.push_back(c);
      }
    });
  }
  ~TcpListener() {
    stop_ = true;
    thread_.join();
    for (int c : clients_) ::close(c);
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int accepted() const { return accepted_; }

 private:
  std::string greeting_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> accepted_{0};
  std::vector<int> clients_;  // only touched by the thread, then by the destructor after join
  std::thread thread_;
};

// Answers each datagram with `answer(request)`; an empty answer sends nothing.
class UdpResponder {
 public:
  explicit UdpResponder(std::function<std::string(const std::string&)> answer)
      : answer_(std::move(answer)) {
    fd_ = BindLoopback(SOCK_DGRAM, &port_);
    thread_ = std::thread([this] {
      while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 20) <= 0) continue;
        char buf[2048];
        sockaddr_storage from{};
        socklen_t len = sizeof from;
        ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len);
        if (n < 0) continue;
        ++requests_;
        std::string out = answer_(std::string(buf, static_cast<size_t>(n)));
        if (!out.empty())
          ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), len);
      }
    });
  }
  ~UdpResponder() {
    stop_ = true;
    thread_.join();
    ::close(fd_);
  }
  uint16_t port() const { return port_; }
  int requests() const { return requests_; }

 private:
  std::function<std::string(const std::string&)> answer_;
  int fd_ = -1;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::atomic<int> requests_{0};
  std::thread thread_;
};

// A port on 127.0.0.1 with nothing behind it (bound, then released).
inline uint16_t UnusedPort(int type) {
  uint16_t port = 0;
  int fd = BindLoopback(type, &port);
  ::close(fd);
  return port;
}

}  // namespace zi::tds::testing
