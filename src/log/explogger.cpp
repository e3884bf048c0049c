#include "log/explogger.h"

namespace zi::log::explogger {

ExpLogger::ExpLogger(int max_exponent, log::LineFunc logln, std::string prefix)
    : max_exponent_(max_exponent), logln_(std::move(logln)), prefix_(std::move(prefix)) {}

void ExpLogger::Error(base::Time now, const base::Error& err) {
  ++error_count_;
  if (hold_until_ && now <= *hold_until_) return;
  if (exponent_ < max_exponent_) ++exponent_;
  // Exponents beyond 62 would overflow the shift; no caller comes near.
  const int e = exponent_ < 62 ? exponent_ : 62;
  hold_until_ = now + std::chrono::seconds(int64_t{1} << e);
  if (logln_) logln_(prefix_ + " " + err.message());
}

bool ExpLogger::VerifyNoError(base::Time now, const base::Error* err) {
  if (err) {
    Error(now, *err);
    return false;
  }
  if (exponent_ != 0) {
    exponent_ = 0;
    hold_until_.reset();
  }
  return true;
}

}  // namespace zi::log::explogger
