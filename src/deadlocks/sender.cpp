/*
 * Waits on the record queue and the tick channel together and gathers records in one reused
 * vector. The send lambda makes one PutDeadlocks call from it, notes the result in the check-in
 * state and empties the vector on success and failure alike. A full batch and a tick both lead
 * there.
 */
#include "deadlocks/sender.h"

#include <optional>
#include <vector>

#include "log/log.h"

namespace zi::deadlocks {

void SendDeadlocksToApi(base::Chan<api::Deadlock>& queue, api::Client& client,
                        base::Chan<base::Time>& ticks, health::checkin::State& state) {
  std::vector<api::Deadlock> batch;
  batch.reserve(kDeadlockBatchSize);
  size_t sent = 0, bundles = 0;
  int tick_count = 0;
  bool queue_open = true;
  auto send = [&] {
    api::Outcome o = client.Queries().PutDeadlocks(batch);
    if (o.ok()) {
      state.Ok();
      sent += batch.size();
      bundles++;
    } else {
      state.Error("");
      log::Warnf("error sending %d deadlocks to API: %s", batch.size(), o.error->message());
    }
    batch.clear();
  };
  for (;;) {
    std::optional<api::Deadlock> record;
    std::optional<base::Time> tick;
    int chosen = 1;
    // Once the queue is closed the loop waits on ticks alone; chosen stays 1, so the tick branch
    // below handles the result.
    if (queue_open) {
      chosen = base::Select({base::OnRecv(queue, record), base::OnRecv(ticks, tick)});
    } else {
      tick = ticks.Recv();
    }
    if (chosen == 0) {
      if (!record) {
        queue_open = false;
        if (batch.empty()) return;
        continue;
      }
      batch.push_back(std::move(*record));
      if (batch.size() >= kDeadlockBatchSize) send();
      continue;
    }
    if (!tick) {
      if (!batch.empty()) {
        send();
        log::Printf("sent %d deadlocks (%d bundles) to API", sent, bundles);
      }
      return;
    }
    if (!batch.empty()) send();
    // Ticks without records count too, since tick_count rises before sent is tested.
    if (++tick_count % kReportEveryTicks == 0 && sent > 0) {
      log::Printf("sent %d deadlocks (%d bundles) to API", sent, bundles);
      sent = 0;
      bundles = 0;
    }
    if (!queue_open) return;
  }
}

}  // namespace zi::deadlocks
