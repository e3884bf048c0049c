/*
 * Finds an aggregator address that works and runs a sender on it. Start puts the work on its own
 * task, SendToAggregator wraps it in a launcher plan with check-in state, and ChooseAddress probes
 * the list in order. The probe's client is closed again, and the sender opens another from the
 * chosen address.
 */
#include "aggregator/start.h"

#include <memory>
#include <span>

#include "aggregator/client.h"
#include "aggregator/sender.h"
#include "log/log.h"
#include "task/launcher.h"

namespace zi::aggregator {
namespace {

// Opens a client and writes nothing through it: for UDP an empty datagram,
// for a Unix socket the connect.
base::Result<void> Probe(const std::string& address) {
  auto client = NewClient("auto", address);
  if (!client) return std::unexpected(client.error());
  // The outcome is kept until after the close, so a failed probe closes its client too.
  auto written = (*client)->Write(std::span<const uint8_t>());
  (*client)->Close();
  if (!written) return std::unexpected(written.error());
  return {};
}

}  // namespace

base::Result<std::string> ChooseAddress(base::Clock& clock, const std::vector<std::string>& uris) {
  const base::Time start = clock.Now();
  for (const std::string& address : uris) {
    for (;;) {
      base::Result<void> probe = Probe(address);
      if (probe) {
        log::Printf("Using aggregator URI %s", address);
        return address;
      }
      // Tested only after a failed probe, so each address gets at least one try. If probes fail
      // instantly, the first address is tried at 0, 300, ... 4200 ms, 15 times, before the next
      // one.
      if (clock.Now() - start > kChooseBudget) {
        log::Printf("Ignoring aggregator URI %s: %v", address, probe.error());
        break;
      }
      clock.Sleep(kChooseRetry);
    }
  }
  return base::Fail("No valid aggregator URIs");
}

void SendToAggregator(const StartOptions& options) {
  if (options.checkins == nullptr) throw base::Fault("SendToAggregator: no check-in table");
  task::Plan plan;
  plan.name = std::string(kCheckinName);
  plan.checkins = options.checkins;
  task::Run(plan, [&](task::Context&) {
    base::Result<std::string> address = ChooseAddress(*options.clock, options.uris);
    if (!address) log::Fatal(address.error().message());
    // The sender keeps a reference to this local, which is sound because the sender runs to its
    // end inside this call.
    SenderConfig cfg;
    cfg.clock = options.clock;
    cfg.agent_name = options.agent_name;
    cfg.samples = options.samples;
    cfg.exited = options.exited;
    cfg.address = *address;
    cfg.report = options.report;
    if (options.binary) {
      RunBinarySender(cfg);
    } else {
      RunPlainSender(cfg);
    }
  });
}

void Start(StartOptions options, task::robustly::RunOptions runner) {
  task::robustly::GoRobust(
      [options = std::move(options)] {
        // The task owns its copy of the options, so the caller's may go away.
        task::NameThisThread("SendToAggregator");
        SendToAggregator(options);
      },
      std::move(runner));
}

}  // namespace zi::aggregator
