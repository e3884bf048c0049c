// The control channel of the Python fakes: one plain HTTP request to a
// loopback port, answered with a JSON object ({"error": ...} on failure).
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>

namespace zi::fakes {

// Sends the request to 127.0.0.1:`port` and returns the answer's JSON body;
// throws std::runtime_error naming `what` when the fake cannot be reached
// or answers with an error.
inline nlohmann::json ControlCall(int port, const std::string& what, const std::string& method,
                                  const std::string& path, const std::string& body) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    if (fd >= 0) ::close(fd);
    throw std::runtime_error("cannot reach " + what);
  }
  // HTTP/1.0 with "Connection: close": the answer ends where the stream does.
  std::string req = method + " " + path +
                    " HTTP/1.0\r\nHost: control\r\nConnection: close\r\nContent-Length: " +
                    std::to_string(body.size()) + "\r\n\r\n" + body;
  ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
  std::string resp;
  char buf[65536];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) resp.append(buf, static_cast<size_t>(n));
  ::close(fd);
  size_t split = resp.find("\r\n\r\n");
  if (split == std::string::npos)
    throw std::runtime_error("bad control answer from " + what + ": " + resp);
  auto j = nlohmann::json::parse(resp.substr(split + 4), nullptr, false);
  if (j.is_discarded()) throw std::runtime_error("bad control answer from " + what + ": " + resp);
  if (j.is_object() && j.contains("error"))
    throw std::runtime_error("control: " + j["error"].get<std::string>());
  return j;
}

}  // namespace zi::fakes
