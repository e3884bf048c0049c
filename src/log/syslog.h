// A log destination on the local system log socket.
//
// Each line goes as one message in the traditional local form
//   <6>Jan  2 15:04:05 tag[pid]: line
// (facility kern, severity info whatever the line's level; local time from
// the given clock). The socket is tried as a datagram socket first, then as
// a stream socket; after a failed send it is reconnected once and the send
// retried.
//
// Thread-safety: none; the logger calls a sink only under its own lock.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"

namespace zi::log {

class SyslogSink final : public Sink {
 public:
  // Connects to `socket_path`. An empty tag stands for the program name.
  // Error: "syslog: connect <socket_path>: <reason>". `clock` must outlive
  // the sink.
  static base::Result<std::unique_ptr<SyslogSink>> New(const std::string& tag,
                                                       const std::string& socket_path,
                                                       base::Clock& clock);
  ~SyslogSink() override;

  base::Result<void> WriteLine(std::string_view line) override;

 private:
  SyslogSink(std::string tag, std::string socket_path, base::Clock& clock);
  base::Result<void> Connect();
  bool Send(const std::string& msg);

  const std::string tag_;
  const std::string socket_path_;
  base::Clock& clock_;
  int fd_ = -1;
};

}  // namespace zi::log
