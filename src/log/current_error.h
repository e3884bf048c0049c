// An error tracker that logs only changes of the error, plus a reminder.
//
// A task that retries the same failing step (connecting, fetching metrics)
// reports each result here. A new error code is logged as a warning at once;
// a repeat of the same code is logged again only as a reminder every
// `interval` (or, with interval 0, at debug level every time). Without an
// error, a non-sticky tracker forgets the last code, so the next error warns
// again; a sticky one keeps it, so a flapping error warns only once per
// interval.
//
// The code of an error is its code() when it has one, else its text.
//
// Thread-safety: none; each tracker belongs to one task.
#pragma once

#include <optional>
#include <string>

#include "base/clock.h"
#include "base/error.h"
#include "log/log.h"

namespace zi::log {

class CurrentError {
 public:
  // `clock` must outlive the tracker. The loggers default to the process
  // logger's WARN and DEBUG levels (line form).
  CurrentError(base::Clock& clock, base::Duration interval, bool sticky, std::string prefix,
               log::LineFunc warn = log::LineAt(log::LogLevel::kWarn),
               log::LineFunc debug = log::LineAt(log::LogLevel::kDebug));

  // Reports one result (nullptr for success). Returns true when a new error
  // code was logged.
  bool Update(const base::Error* err);
  bool Update(const base::Error& err) { return Update(&err); }
  template <class T>
  bool Update(const base::Result<T>& r) {
    return Update(r ? nullptr : &r.error());
  }

  // Makes `err` (nullptr: none) the current error without logging it.
  void Set(const base::Error* err);

  const std::string& last_err_code() const { return last_err_code_; }

 private:
  base::Clock& clock_;
  const base::Duration interval_;
  const bool sticky_;
  const std::string prefix_;
  const log::LineFunc warn_;
  const log::LineFunc debug_;
  std::string last_err_code_;
  std::optional<base::Time> last_log_;
};

}  // namespace zi::log
