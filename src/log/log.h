// The process-wide leveled logger.
//
// Every task logs through these functions. A line reads
//
//   2024/05/06 07:08:09 [INFO] pid[4242] text            (level INFO and above)
//   2024/05/06 07:08:09 [WARN] text                      (level below INFO)
//   2024/05/06 07:08:09 main.cpp:12: [DEBUG] pid[4242] text   (SOURCE setting)
//
// The date is the local date and time from the logger's clock; it is left out
// on the system log. The pid part depends on the *current* level, not on the
// line's level. Each line ends with exactly one "\n" and reaches its
// destination with one write.
//
// Each level function has three forms, with Go's spacing rules (base/format.h):
//   Warn(a, b, ...)     values concatenated, a space only between two non-texts
//   Warnln(a, b, ...)   values separated by single spaces
//   Warnf(fmt, a, ...)  printf-style with Go verbs (%v, %s, %d, %q, ...)
// The call site (for the SOURCE setting) is captured from the first argument,
// so these are ordinary function calls, not macros.
//
// Destinations: standard error (the start), a rotating log file (UseLogfile),
// the local system log (UseSyslog), or any Sink (UseSink; tests use
// ScopedCapture).
//
// Thread-safety: every function may be called from any thread. One mutex
// guards the destination, the prefix settings and the writes; it is the
// innermost lock of the process: callers may hold any lock of their own while
// logging, and the logger takes no other lock while holding it. The level is
// read without the lock, so a disabled level costs one atomic load.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <source_location>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "base/format.h"
#include "base/mutex.h"
#include "log/logfile.h"

namespace zi::log {

enum class LogLevel : int {
  kDisabled = 0,
  kFatal = 1,
  kError = 2,
  kWarn = 3,
  kInfo = 4,
  kVerbose = 5,
  kDebug = 6,
  kSource = 7,  // a setting: DEBUG plus the call site on every line
};

// "DISABLED", "FATAL", "ERROR", "WARN", "INFO", "VERBOSE", "DEBUG", "SOURCE".
// A level outside 0..7 is a programming error (base::Fault).
std::string_view LevelName(LogLevel level);

// Clamps to 0..7. Level 7 stores DEBUG and turns the source-position prefix
// on; any other level stores itself and turns it off.
void SetLevel(int level);
inline void SetLevel(LogLevel level) { SetLevel(static_cast<int>(level)); }
// The stored level (never kSource).
LogLevel GetLevel();
// True when a line at `level` would be written.
bool Enabled(LogLevel level);

// A destination. The logger calls WriteLine only under its lock, with one
// complete line ending in "\n"; a sink writes it with one write.
class Sink {
 public:
  virtual ~Sink() = default;
  virtual base::Result<void> WriteLine(std::string_view line) = 0;
};

// Switches to the rotating log file `path` (see logfile.h), keeping the
// prefix settings. On error the current destination stays and the error
// (the open or status failure) is returned.
base::Result<void> UseLogfile(const std::string& path, const logfile::Options& options);

// Switches to the local system log: facility kern, severity info whatever
// the line's level, the given tag (the program name when empty), no date
// prefix. `socket_path` is the local syslog socket (datagram or stream).
// On a connect failure the current destination stays and the error is
// returned.
inline constexpr std::string_view kSyslogSocket = "/dev/log";
base::Result<void> UseSyslog(const std::string& tag,
                             const std::string& socket_path = std::string(kSyslogSocket));

// Switches back to standard error with the date prefix.
void UseStderr();

// Switches to `sink`; `date_prefix` chooses whether lines start with the date.
void UseSink(std::shared_ptr<Sink> sink, bool date_prefix);

// The clock of the date prefix and of log-file rotation (the real clock at
// start). `clock` must outlive its use by the logger.
void SetClock(base::Clock& clock);

// Ends the process with `code` after the last line is out: waits (up to one
// second) for a write in progress, flushes stdio, then _exit. Every exit of
// the agent goes through here, so no destructor races a running thread.
[[noreturn]] void Exit(int code);

// The first value of a plain or line form, carrying the caller's position.
struct First {
  template <class T>
  First(const T& v, std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : value(v), where(loc) {}
  base::Value value;
  std::source_location where;
};

// The format of a formatted form, carrying the caller's position.
struct Format {
  template <class S>
    requires std::is_convertible_v<const S&, std::string_view>
  Format(const S& s,
         std::source_location loc = std::source_location::current())  // NOLINT: implicit
      : text(s), where(loc) {}
  std::string_view text;
  std::source_location where;
};

namespace internal {
enum class Form { kPlain, kLine };
void Emit(LogLevel level, Form form, const First& first, std::span<const base::Value> rest);
void Emitf(LogLevel level, const Format& format, std::span<const base::Value> args);
// Starts a watchdog that ends the process with `code` after 5 seconds even if
// the write hangs, writes the FATAL line unless the level is DISABLED (with
// the pid part whatever the level when `force_pid`), then Exit(code).
[[noreturn]] void FatalExit(int code, std::string_view text, const std::source_location& where,
                            bool force_pid);
std::string Join(Form form, const First& first, std::span<const base::Value> rest);
// Writes the line (if the level allows) and exits with code 1.
[[noreturn]] void Fatal(Form form, const First& first, std::span<const base::Value> rest);
[[noreturn]] void Fatalf(const Format& format, std::span<const base::Value> args);

template <class... Args>
void Plain(LogLevel level, Form form, const First& first, const Args&... rest) {
  if (!Enabled(level)) return;
  if constexpr (sizeof...(Args) == 0) {
    Emit(level, form, first, {});
  } else {
    const base::Value values[] = {base::Value(rest)...};
    Emit(level, form, first, values);
  }
}
template <class... Args>
void Formatted(LogLevel level, const Format& format, const Args&... args) {
  if (!Enabled(level)) return;
  if constexpr (sizeof...(Args) == 0) {
    Emitf(level, format, {});
  } else {
    const base::Value values[] = {base::Value(args)...};
    Emitf(level, format, values);
  }
}
}  // namespace internal

// Writes a plain-form line at any level (ERROR and VERBOSE lines are written
// this way). Writing at FATAL does not exit.
template <class... Args>
void Write(LogLevel level, First first, const Args&... rest) {
  internal::Plain(level, internal::Form::kPlain, first, rest...);
}

// FATAL: writes the line unless the level is DISABLED, then exits with code 1.
template <class... Args>
[[noreturn]] void Fatal(First first, const Args&... rest) {
  const base::Value values[] = {base::Value(rest)..., base::Value(0)};
  internal::Fatal(internal::Form::kPlain, first, std::span(values, sizeof...(Args)));
}
template <class... Args>
[[noreturn]] void Fatalln(First first, const Args&... rest) {
  const base::Value values[] = {base::Value(rest)..., base::Value(0)};
  internal::Fatal(internal::Form::kLine, first, std::span(values, sizeof...(Args)));
}
template <class... Args>
[[noreturn]] void Fatalf(Format format, const Args&... args) {
  const base::Value values[] = {base::Value(args)..., base::Value(0)};
  internal::Fatalf(format, std::span(values, sizeof...(Args)));
}

// WARN
template <class... Args>
void Warn(First first, const Args&... rest) {
  internal::Plain(LogLevel::kWarn, internal::Form::kPlain, first, rest...);
}
template <class... Args>
void Warnln(First first, const Args&... rest) {
  internal::Plain(LogLevel::kWarn, internal::Form::kLine, first, rest...);
}
template <class... Args>
void Warnf(Format format, const Args&... args) {
  internal::Formatted(LogLevel::kWarn, format, args...);
}

// INFO
template <class... Args>
void Print(First first, const Args&... rest) {
  internal::Plain(LogLevel::kInfo, internal::Form::kPlain, first, rest...);
}
template <class... Args>
void Println(First first, const Args&... rest) {
  internal::Plain(LogLevel::kInfo, internal::Form::kLine, first, rest...);
}
template <class... Args>
void Printf(Format format, const Args&... args) {
  internal::Formatted(LogLevel::kInfo, format, args...);
}

// DEBUG
template <class... Args>
void Debug(First first, const Args&... rest) {
  internal::Plain(LogLevel::kDebug, internal::Form::kPlain, first, rest...);
}
template <class... Args>
void Debugln(First first, const Args&... rest) {
  internal::Plain(LogLevel::kDebug, internal::Form::kLine, first, rest...);
}
template <class... Args>
void Debugf(Format format, const Args&... args) {
  internal::Formatted(LogLevel::kDebug, format, args...);
}

// A line-form logging function at a fixed level, for components that are
// handed "the warning logger" or "the debug logger" (the rate-limited error
// reporters). The text is written as the single value of a line-form call.
using LineFunc = std::function<void(std::string_view text)>;
LineFunc LineAt(LogLevel level);

// The logger value handed to components that take one (the service API
// client). It forwards to the module functions above; copying is free.
class Logger {
 public:
  template <class... Args>
  void Printf(Format format, const Args&... args) const {
    log::Printf(format, args...);
  }
  template <class... Args>
  void Println(First first, const Args&... rest) const {
    log::Println(first, rest...);
  }
  template <class... Args>
  void Warnf(Format format, const Args&... args) const {
    log::Warnf(format, args...);
  }
  template <class... Args>
  [[noreturn]] void Fatalln(First first, const Args&... rest) const {
    log::Fatalln(first, rest...);
  }
};

// An in-memory destination for tests: keeps every line.
class MemorySink : public Sink {
 public:
  base::Result<void> WriteLine(std::string_view line) override;
  std::vector<std::string> Lines() const;
  // All lines concatenated.
  std::string Text() const;
  void Clear();

 private:
  mutable base::Mutex mu_;  // guards lines_; taken under the logger's lock, takes none
  std::vector<std::string> lines_ ZI_GUARDED_BY(mu_);
};

// For tests: captures every line in memory until destroyed, then restores the
// previous destination, level and clock. Lines carry no date prefix unless
// `date_prefix`. Not for use while other tests log concurrently.
class ScopedCapture {
 public:
  explicit ScopedCapture(base::Clock& clock = base::Clock::Real(), bool date_prefix = false);
  ~ScopedCapture();
  ScopedCapture(const ScopedCapture&) = delete;
  ScopedCapture& operator=(const ScopedCapture&) = delete;

  std::vector<std::string> Lines() const { return sink_->Lines(); }
  std::string Text() const { return sink_->Text(); }
  void Clear() { sink_->Clear(); }

 private:
  std::shared_ptr<MemorySink> sink_;
  struct Saved;
  std::unique_ptr<Saved> saved_;
};

}  // namespace zi::log
