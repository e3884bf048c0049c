/*
 * Gives CloudWatch errors a short code and hands them to a current-error tracker.
 * GetCwPseudoErrCode picks the code, ErrCWListMetrics and GetCodedError attach it, and both
 * tracker functions code the error first.
 */
#include "aws/cwerror.h"

#include <chrono>

namespace zi::aws {

base::Error ErrCWListMetrics(const base::Error& err, int page) {
  std::string text = "unable to read cloudwatch metrics";
  if (page > 1) text += ", page " + std::to_string(page);
  text += ": " + err.message();
  // The code comes from `err`, not the new text, whose part before the first ':' would be the same
  // for different causes.
  return base::Error(std::move(text), err.kind(), err.number()).WithCode(GetCwPseudoErrCode(err));
}

std::string GetCwPseudoErrCode(const base::Error& err) {
  if (!err.code().empty()) return err.code();
  const std::string& text = err.message();
  // Without a ':' find gives npos, and the whole text becomes the code.
  return text.substr(0, text.find(':'));
}

std::optional<base::Error> GetCodedError(const base::Error* err) {
  if (!err) return std::nullopt;
  std::string code = GetCwPseudoErrCode(*err);
  if (code.empty()) return *err;
  base::Error coded = *err;
  coded.WithCode(std::move(code));
  return coded;
}

void UpdateCurrentError(log::CurrentError& tracker, const base::Error* err) {
  const std::optional<base::Error> coded = GetCodedError(err);
  tracker.Update(coded ? &*coded : nullptr);
}

void SetCurrentError(log::CurrentError& tracker, const base::Error* err) {
  const std::optional<base::Error> coded = GetCodedError(err);
  tracker.Set(coded ? &*coded : nullptr);
}

log::CurrentError& CloudWatchCurrentError() {
  static log::CurrentError tracker(base::Clock::Real(), std::chrono::hours(1), false, "");
  return tracker;
}

}  // namespace zi::aws
