// TLS for the wire client, on OpenSSL with memory BIOs: the handshake runs
// inside TDS PRELOGIN messages (type 0x12) and the records afterwards go
// straight to the socket, so the same SSL object serves both phases.
//
// Thread-safety: one reader and one writer at a time (the ATTENTION message
// is written while a response is read); the SSL object is guarded inside.
#pragma once

#include <memory>
#include <string>

#include "base/error.h"
#include "tds/connparams.h"
#include "tds/packet.h"
#include "tds/transport.h"

namespace zi::tds {

class TlsTransport : public Transport {
 public:
  ~TlsTransport() override;
  // Runs the handshake with `buf` writing the PRELOGIN-framed records and
  // `inner` being read for the server's PRELOGIN packets. `inner` is
  // borrowed and must outlive the result. Errors: "cannot read certificate
  // %q: %v", "cannot send handshake packet: %s", "cannot read handshake
  // packet: %s", "unexpected packet %d, expecting prelogin", "TLS Handshake
  // failed: %v".
  static base::Result<std::unique_ptr<TlsTransport>> Handshake(const ConnectParams& p,
                                                               Transport* inner, PacketBuffer& buf);

  base::Result<size_t> Read(std::span<uint8_t> buf) override;
  base::Result<void> Write(std::span<const uint8_t> data) override;
  base::Result<bool> WaitReadable(base::Duration max) override;
  void Close() override;

 private:
  struct Impl;
  explicit TlsTransport(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace zi::tds
