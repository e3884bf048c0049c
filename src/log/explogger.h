// Exponential back-off logging of a recurring failure.
//
// Each logged failure holds back the following ones for 2, 4, 8, ...
// seconds, doubling up to 2^max_exponent; one success resets the pace so the
// next failure is logged at once. Failures are counted whether logged or not.
//
// Thread-safety: none; each logger belongs to one task.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"

namespace zi::log::explogger {

class ExpLogger {
 public:
  // Lines are "<prefix> <error text>" through `logln`.
  ExpLogger(int max_exponent, log::LineFunc logln, std::string prefix);

  // Counts a failure at `now` and logs it unless held back.
  void Error(base::Time now, const base::Error& err);
  // With an error: Error(now, *err) and false. Without: resets the pace, true.
  bool VerifyNoError(base::Time now, const base::Error* err);

  uint64_t error_count() const { return error_count_; }
  int exponent() const { return exponent_; }

 private:
  const int max_exponent_;
  const log::LineFunc logln_;
  const std::string prefix_;
  int exponent_ = 0;
  uint64_t error_count_ = 0;
  std::optional<base::Time> hold_until_;
};

}  // namespace zi::log::explogger
