#include "log/current_error.h"

namespace zi::log {
namespace {

std::string CodeOf(const base::Error& err) {
  return err.code().empty() ? err.message() : err.code();
}

}  // namespace

CurrentError::CurrentError(base::Clock& clock, base::Duration interval, bool sticky,
                           std::string prefix, log::LineFunc warn, log::LineFunc debug)
    : clock_(clock),
      interval_(interval),
      sticky_(sticky),
      prefix_(std::move(prefix)),
      warn_(std::move(warn)),
      debug_(std::move(debug)) {}

bool CurrentError::Update(const base::Error* err) {
  if (!err) {
    if (!sticky_) {
      last_err_code_.clear();
      last_log_.reset();
    }
    return false;
  }
  std::string code = CodeOf(*err);
  const base::Time now = clock_.Now();
  if (code == last_err_code_) {
    if (interval_ > base::Duration::zero()) {
      if (!last_log_ || now - *last_log_ >= interval_) {
        if (warn_) warn_(prefix_ + err->message());
        last_log_ = now;
      }
    } else if (debug_) {
      debug_(prefix_ + err->message());
    }
    return false;
  }
  last_err_code_ = std::move(code);
  last_log_ = now;
  if (warn_) warn_(prefix_ + err->message());
  return true;
}

void CurrentError::Set(const base::Error* err) {
  last_err_code_ = err ? CodeOf(*err) : std::string();
  if (last_err_code_.empty()) {
    last_log_.reset();
  } else {
    last_log_ = clock_.Now();
  }
}

}  // namespace zi::log
