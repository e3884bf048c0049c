// Error coding of the CloudWatch monitor: every failure is reduced to a short
// code (the AWS error code when AWS sent one) so that the process-wide
// current-error tracker warns once per distinct problem, not once per retry.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "log/current_error.h"

namespace zi::aws {

// A failed ListMetrics call, wrapping the call's error with the page (from
// 1) at which listing failed. Its text is "unable to read cloudwatch
// metrics[, page N]: <error text>" (the page only after the first); its code
// is the code of the wrapped error (see GetCwPseudoErrCode).
base::Error ErrCWListMetrics(const base::Error& err, int page);

// The error's AWS code when it has one (ErrCWListMetrics errors carry the
// code of the error they wrap); otherwise its text up to the first ':'.
std::string GetCwPseudoErrCode(const base::Error& err);

// The error carrying GetCwPseudoErrCode as its code; nullopt without an
// error. An error whose pseudo code is empty comes back unchanged, so it is
// still reported.
std::optional<base::Error> GetCodedError(const base::Error* err);

// Reports one result (nullptr: success) of a retried CloudWatch step to
// `tracker` as a coded error.
void UpdateCurrentError(log::CurrentError& tracker, const base::Error* err);
// Makes the coded form of `err` the current error without logging it.
void SetCurrentError(log::CurrentError& tracker, const base::Error* err);

// The process-wide tracker of the CloudWatch monitor: warns at once on a new
// code, reminds once an hour of a repeated one, forgets the code after a
// success. Used by the monitor's start-up and then by its collection task,
// one after the other.
log::CurrentError& CloudWatchCurrentError();

}  // namespace zi::aws
