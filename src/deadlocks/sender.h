// The task "sendDeadlocksToAPI": drains the deadlock queue to the service
// API in batches of at most kDeadlockBatchSize records, a full batch at once
// and whatever is pending at each tick. A failed batch is dropped, not
// retried (the next deadlocks should not wait behind it). It ends when the
// queue is closed and empty, or when its ticks end, sending what it holds.
//
// Thread-safety: runs on its own task; the queue, the client and the
// check-in state are thread-safe.
#pragma once

#include <cstddef>
#include <string_view>

#include "api/client.h"
#include "base/chan.h"
#include "base/clock.h"
#include "health/checkin.h"

namespace zi::deadlocks {

inline constexpr std::string_view kSenderName = "sendDeadlocksToAPI";
inline constexpr size_t kDeadlockBatchSize = 64;
inline constexpr int kReportEveryTicks = 60;

void SendDeadlocksToApi(base::Chan<api::Deadlock>& queue, api::Client& client,
                        base::Chan<base::Time>& ticks, health::checkin::State& state);

}  // namespace zi::deadlocks
