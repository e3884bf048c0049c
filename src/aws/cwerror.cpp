#include "aws/cwerror.h"

#include <chrono>

namespace zi::aws {

base::Error errCWListMetrics(const base::Error& err, int page) {
  std::string text = "unable to read cloudwatch metrics";
  if (page > 1) text += ", page " + std::to_string(page);
  text += ": " + err.message();
  return base::Error(std::move(text), err.kind(), err.number()).WithCode(getCwPseudoErrCode(err));
}

std::string getCwPseudoErrCode(const base::Error& err) {
  if (!err.code().empty()) return err.code();
  const std::string& text = err.message();
  return text.substr(0, text.find(':'));
}

std::optional<base::Error> getCodedError(const base::Error* err) {
  if (!err) return std::nullopt;
  std::string code = getCwPseudoErrCode(*err);
  if (code.empty()) return *err;
  base::Error coded = *err;
  coded.WithCode(std::move(code));
  return coded;
}

void UpdateCurrentError(common::CurrentError& tracker, const base::Error* err) {
  const std::optional<base::Error> coded = getCodedError(err);
  tracker.Update(coded ? &*coded : nullptr);
}

void SetCurrentError(common::CurrentError& tracker, const base::Error* err) {
  const std::optional<base::Error> coded = getCodedError(err);
  tracker.Set(coded ? &*coded : nullptr);
}

common::CurrentError& CloudWatchCurrentError() {
  static common::CurrentError tracker(base::Clock::Real(), std::chrono::hours(1), false, "");
  return tracker;
}

}  // namespace zi::aws
