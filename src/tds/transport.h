// Transport: the byte stream a TDS connection runs over. The plain TCP
// connection (with its per-operation deadline wrapper) implements it, and the
// TLS layer of the login step can wrap any Transport and implement it again,
// so the packet buffer never knows which one it talks to.
//
// Thread-safety: one reader and one writer may use a Transport at the same
// time (the ATTENTION message is written while a response is being read);
// Close may be called from any thread and makes pending and later calls fail.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>

#include "base/clock.h"
#include "base/error.h"

namespace zi::tds {

class Transport {
 public:
  virtual ~Transport() = default;

  // Reads at least one byte into `buf` (which is not empty) and returns the
  // count. End of stream is an Error of kind kClosed with the text "EOF".
  virtual base::Result<size_t> Read(std::span<uint8_t> buf) = 0;
  // Writes all of `data` or fails.
  virtual base::Result<void> Write(std::span<const uint8_t> data) = 0;
  // Waits at most `max` until a Read would not block; true when readable.
  // Lets a reader notice a cancellation while the server is silent. A
  // transport that cannot tell answers true at once.
  virtual base::Result<bool> WaitReadable(base::Duration max) {
    (void)max;
    return true;
  }
  virtual void Close() = 0;
};

inline base::Error EofError() { return base::Error("EOF", base::ErrorKind::kClosed); }

}  // namespace zi::tds
