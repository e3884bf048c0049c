#include "log/current_error.h"

namespace zi::common {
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
      lastErrCode_.clear();
      lastLog_.reset();
    }
    return false;
  }
  std::string code = CodeOf(*err);
  const base::Time now = clock_.Now();
  if (code == lastErrCode_) {
    if (interval_ > base::Duration::zero()) {
      if (!lastLog_ || now - *lastLog_ >= interval_) {
        if (warn_) warn_(prefix_ + err->message());
        lastLog_ = now;
      }
    } else if (debug_) {
      debug_(prefix_ + err->message());
    }
    return false;
  }
  lastErrCode_ = std::move(code);
  lastLog_ = now;
  if (warn_) warn_(prefix_ + err->message());
  return true;
}

void CurrentError::Set(const base::Error* err) {
  lastErrCode_ = err ? CodeOf(*err) : std::string();
  if (lastErrCode_.empty()) {
    lastLog_.reset();
  } else {
    lastLog_ = clock_.Now();
  }
}

}  // namespace zi::common
