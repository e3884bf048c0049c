// Error values and faults: the one error policy of the agent.
//
// - Operations that can fail return Result<T> (std::expected<T, Error>). The
//   message text of an Error is part of the agent's interface (it shows up in
//   logs and in what the service receives), so callers pass it on unchanged.
// - A Fault is a programming error: an impossible state, a second
//   registration, a call that breaks a documented precondition. It is thrown
//   as an exception; it ends its task and, outside the fault-tolerant runner,
//   the process.
// - Outside input (network bytes, files, option values, server answers) is
//   never a fault: it produces an Error.
// - A degraded mode always logs and, where one is defined, counts a metric.
#pragma once

#include <cstdint>
#include <exception>
#include <expected>
#include <stdexcept>
#include <string>
#include <utility>

namespace zi::base {

enum class ErrorKind {
  kGeneric,
  kInvalidArgument,  // bad option value, malformed input
  kTimeout,          // a deadline passed
  kCanceled,         // the caller gave up (shutdown, cancellation)
  kClosed,           // the queue, connection or file is closed
  kNotFound,
  kIo,        // operating-system call failed; code() holds errno
  kProtocol,  // a peer broke its wire protocol
  kServer,    // the peer reported an error; number() holds its code
};

class Error {
 public:
  explicit Error(std::string message, ErrorKind kind = ErrorKind::kGeneric, int64_t number = 0)
      : message_(std::move(message)), kind_(kind), number_(number) {}

  const std::string& message() const { return message_; }
  ErrorKind kind() const { return kind_; }
  // The peer's error number (a SQL Server error Number, an HTTP status) or an
  // errno value, depending on kind(); 0 when there is none.
  int64_t number() const { return number_; }
  // An error code text from a peer that names its errors (an AWS error code
  // such as "ThrottlingException"); empty when there is none.
  const std::string& code() const { return code_; }
  Error& WithCode(std::string code) & {
    code_ = std::move(code);
    return *this;
  }
  Error&& WithCode(std::string code) && {
    code_ = std::move(code);
    return std::move(*this);
  }

  bool operator==(const Error&) const = default;

 private:
  std::string message_;
  ErrorKind kind_;
  int64_t number_;
  std::string code_;
};

template <class T>
using Result = std::expected<T, Error>;

// Shorthand for `return Fail("...")` in functions returning Result<T>.
inline std::unexpected<Error> Fail(std::string message, ErrorKind kind = ErrorKind::kGeneric,
                                   int64_t number = 0) {
  return std::unexpected<Error>(Error(std::move(message), kind, number));
}

// A programming error. Thrown, never returned.
class Fault : public std::logic_error {
 public:
  explicit Fault(const std::string& what) : std::logic_error(what) {}
};

// The text of a caught fault for log lines and check-in states: what() of
// a standard exception, "unknown fault" for anything else.
inline std::string FaultText(const std::exception_ptr& fault) {
  try {
    std::rethrow_exception(fault);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown fault";
  }
}

}  // namespace zi::base
