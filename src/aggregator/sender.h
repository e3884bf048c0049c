// The aggregator sender: drains sample_queue and writes every observation to
// the local aggregator with one of three strategies.
//
//   plain     text lines packed into datagrams of about 508 bytes
//   datagram  binary frames of at most 508 bytes, one per UDP datagram; the
//             samples of the current second are paced over its first 725 ms
//   stream    binary frames of at most 7735 bytes written to a Unix socket
//
// Every strategy adds the sender's own count to each non-empty sample, counts
// what it writes, logs those counts every ten minutes and once on exit, never
// retries a failed write (the datagram or frame is lost and counted), and
// puts one value on `exited` (when given) after its last write.
//
// Thread-safety: one sender task owns its client and counters.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <variant>

#include "aggregator/client.h"
#include "base/chan.h"
#include "base/clock.h"
#include "telemetry/telemetry.h"

namespace zi::aggregator {

struct SenderConfig {
  base::Clock* clock = &base::Clock::Real();
  std::string agent_name;                            // for the self-metric; empty: none
  base::Chan<telemetry::Sample>* samples = nullptr;  // required
  base::Chan<std::monostate>* exited = nullptr;      // optional
  std::string address;                               // aggregator address ("auto" network)
  // Where the ten-minute and exit report lines go; unset: the logger's
  // INFO lines.
  std::function<void(const std::string&)> report;
};

// Counters of one strategy, reset after every ten-minute report.
struct SendCounters {
  uint64_t cnt_metrics = 0;       // observations encoded
  uint64_t cnt_bytes = 0;         // bytes handed to Write, failed writes included
  uint64_t cnt_writes = 0;        // calls of Write
  uint64_t cnt_write_errors = 0;  // writes that failed or were short, unencodable observations
  std::string last_error;         // empty: none
};

// Text datagrams. Ends the process with a fatal log line when the client
// cannot be created; a Unix address is a Fault
// ("plain over unix socket not yet supported").
void RunPlainSender(const SenderConfig& cfg);

// Binary frames: the datagram strategy for a UDP address, the stream
// strategy for a Unix socket. Ends the process with a fatal log line when
// the client cannot be created.
void RunBinarySender(const SenderConfig& cfg);

// The same strategies over a client the caller made (tests use this).
void RunPlainSenderWith(const SenderConfig& cfg, std::unique_ptr<Client> client);
void RunStreamSenderWith(const SenderConfig& cfg, std::unique_ptr<Client> client);
void RunDatagramSenderWith(const SenderConfig& cfg, std::unique_ptr<Client> client);

}  // namespace zi::aggregator
