// Transports to the local aggregator: a UDP client, a Unix stream client
// that connects lazily and reconnects after a failure, and an in-memory sink
// for tests ("STA_test_dummy").
//
// Thread-safety: the Unix client serialises its operations with a mutex;
// the UDP client and the sink may be used from any thread. In the agent one
// sender task owns the client.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zi::aggregator {

inline constexpr std::string_view kDummyAddress = "STA_test_dummy";

class Client {
 public:
  virtual ~Client() = default;
  // Printable destination for log lines.
  virtual std::string Addr() const = 0;
  // Releases the socket; later writes of a Unix client fail.
  virtual base::Result<void> Close() = 0;
  // True when every Write becomes one datagram.
  virtual bool IsPacketOriented() const = 0;
  // Forgets the current connection so that the next write reconnects.
  virtual void Reset() = 0;
  // Sends the bytes as one datagram or one stream write; returns the count
  // written. An empty write sends an empty datagram / only connects.
  virtual base::Result<size_t> Write(std::span<const uint8_t> bytes) = 0;
};

// network: "udp", "udp4", "udp6", "unix", or "auto" (unix for an address
// that starts with '/', else udp). The address "STA_test_dummy" always gives
// the in-memory sink. Any other network is a Fault
// "unsupported network type: <network>". A UDP client fails when its socket
// cannot be opened or the destination cannot be resolved; a Unix client is
// always created.
base::Result<std::unique_ptr<Client>> NewClient(std::string_view network,
                                                const std::string& address);

// How a Unix client bounds an aggregator that accepts but stops reading: a
// write (or connect) that makes no progress for `write_timeout` fails, and
// for `holdoff` after such a failure writes fail at once instead of waiting
// again, so the sender keeps draining its queue (counting the frames lost)
// rather than stalling every collector behind it.
struct UnixTiming {
  std::chrono::milliseconds write_timeout{1000};
  std::chrono::milliseconds holdoff{5000};
  // Monotonic time; tests pass a hand-driven one.
  std::function<std::chrono::steady_clock::time_point()> now = [] {
    return std::chrono::steady_clock::now();
  };
};

// A Unix stream client with explicit timing; NewClient uses the defaults.
std::unique_ptr<Client> NewUnixClient(std::string path, UnixTiming timing = {});

// The in-memory sink's buffer: every write is appended, plus a line feed
// when the write does not end with one. Creating a sink empties it.
std::string DummySinkContents();

}  // namespace zi::aggregator
