// The two error types of the wire client that reach the agent, and the
// internal exception the decoders use to abort a malformed response.
//
// - Error: an error reported by SQL Server in an ERROR token. Its text is
//   "mssql: " + Message; callers compare Number with server error numbers.
// - StreamError: a malformed or unsupported response. Its text is
//   "Invalid TDS stream: " + detail; the connection is unusable afterwards.
//
// Both convert to base::Error (kind kServer with the number, or kProtocol) so
// they travel in Result<T> like every other error of the agent.
//
// ReadFailure is thrown only inside src/tds while decoding a response (deep,
// byte-by-byte parsers would otherwise need a check after every read); every
// public decoding entry point catches it and returns its Error. It never
// escapes this library.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace zi::tds {

struct Error {
  int32_t Number = 0;
  uint8_t State = 0;
  uint8_t Class = 0;
  std::string Message;
  std::string ServerName;
  std::string ProcName;
  int32_t LineNo = 0;

  std::string Text() const { return "mssql: " + Message; }
  int32_t SQLErrorNumber() const { return Number; }
  base::Error ToError() const { return base::Error(Text(), base::ErrorKind::kServer, Number); }
};

struct StreamError {
  std::string Message;  // the full text, "Invalid TDS stream: " + detail

  static StreamError FromDetail(std::string_view detail) {
    return StreamError{"Invalid TDS stream: " + std::string(detail)};
  }
  const std::string& Text() const { return Message; }
  base::Error ToError() const { return base::Error(Message, base::ErrorKind::kProtocol); }
};

// True for the errors that StreamError::ToError produces.
inline bool IsStreamError(const base::Error& e) {
  return e.kind() == base::ErrorKind::kProtocol && e.message().starts_with("Invalid TDS stream: ");
}

struct ReadFailure {
  base::Error error;
};

[[noreturn]] inline void ThrowStreamError(std::string_view detail) {
  throw ReadFailure{StreamError::FromDetail(detail).ToError()};
}

}  // namespace zi::tds
