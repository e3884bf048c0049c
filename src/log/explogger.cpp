#include "log/explogger.h"

namespace zi::explogger {

ExpLogger::ExpLogger(int maxExponent, log::LineFunc logln, std::string prefix)
    : maxExponent_(maxExponent), logln_(std::move(logln)), prefix_(std::move(prefix)) {}

void ExpLogger::Error(base::Time now, const base::Error& err) {
  ++errorCount_;
  if (holdUntil_ && now <= *holdUntil_) return;
  if (exponent_ < maxExponent_) ++exponent_;
  // Exponents beyond 62 would overflow the shift; no caller comes near.
  const int e = exponent_ < 62 ? exponent_ : 62;
  holdUntil_ = now + std::chrono::seconds(int64_t{1} << e);
  if (logln_) logln_(prefix_ + " " + err.message());
}

bool ExpLogger::VerifyNoError(base::Time now, const base::Error* err) {
  if (err) {
    Error(now, *err);
    return false;
  }
  if (exponent_ != 0) {
    exponent_ = 0;
    holdUntil_.reset();
  }
  return true;
}

}  // namespace zi::explogger
