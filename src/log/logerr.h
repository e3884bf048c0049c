// Per-task rate-limited error reporter.
//
// A collector that hits the same error every second must not write it every
// second. An ErrorState logs each distinct error key at most once per
// min_warn_interval_secs (60) of process uptime as a warning, and otherwise
// passes it to an optional debug logger. Keys are remembered in a
// lastseen32 sketch (capacity 100) by their CRC-64/XZ, so memory stays fixed
// however many distinct errors appear.
//
// The warning line is
//   <prefix>[<frames>] (<key>): <error text>
// where the frames part appears only when max_frames_to_log > 0 and the key only
// when it is shown (DigestorCode keys, explicit keys).
//
// It decides only whether and how to log; it never changes what the task does.
//
// Thread-safety: Update may be called from several tasks at once. The mutex
// guards the sketch only; logging happens after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "log/log.h"
#include "sketch/lastseen32.h"

namespace zi::log::logerr {

// An error's key and whether the key is shown in the line.
struct Key {
  std::string text;
  bool shown = false;
};
using Digestor = std::function<Key(const base::Error&)>;

// The error's text, not shown.
Key DigestorPlain(const base::Error& err);
// The error's code() when it has one (an AWS error code); else, for a server
// error (kind kServer) with a non-zero number(), that number in decimal (a
// SQL Server error number); both shown. Otherwise as DigestorPlain.
Key DigestorCode(const base::Error& err);

struct Config {
  log::LineFunc log_warnln;   // given to New
  log::LineFunc log_debugln;  // none by default
  Digestor err_digestor = DigestorPlain;
  int max_frames_to_log = 10;
  int64_t last_error_sketch_size = 100;
  uint32_t min_warn_interval_secs = 60;
  // The clock of the rate limit, in seconds; the process uptime counter by
  // default. Tests put a fake here.
  std::function<uint32_t()> uptime;
};
using Option = std::function<void(Config&)>;

Option WithDebugLogger(log::LineFunc log_debugln);
Option WithDigestor(Digestor digestor);
Option WithMaxFramesToLog(int n);
Option WithLastErrorSketchSize(int64_t capacity);
Option WithMinWarnIntervalSecs(uint32_t secs);
Option WithUptime(std::function<uint32_t()> uptime);

class ErrorState {
 public:
  // A non-empty prefix gets a trailing space if it lacks one. Options apply
  // in order before the sketch is made; a sketch size beyond the sketch limit
  // raises base::Fault "NewSketch unsupported size".
  static std::unique_ptr<ErrorState> New(std::string prefix, log::LineFunc log_warnln,
                                         const std::vector<Option>& options = {});

  // Reports `err`, keyed by `key` (shown) or else by the digestor.
  void Update(const base::Error& err, std::optional<std::string_view> key = std::nullopt);
  // Does nothing for a success.
  template <class T>
  void Update(const base::Result<T>& r) {
    if (!r) Update(r.error());
  }

  const std::string& prefix() const { return prefix_; }
  const Config& config() const { return config_; }

 private:
  ErrorState(std::string prefix, Config config);

  const std::string prefix_;
  const Config config_;
  base::Mutex mu_;  // guards last_error_; leaf lock (the logger is called after release)
  sketch::lastseen32::Sketch last_error_ ZI_GUARDED_BY(mu_);
};

// The calling frames as "[function:file:line ; ...] ": innermost first,
// leading frames of this reporter and of the runtime skipped, trailing
// runtime frames (thread start, libc, std::) dropped, only the last
// `max_frames` (outermost) kept; "" when max_frames <= 0 or nothing is left.
// Functions are demangled, without return type and parameters. Without a
// line table (a binary built without -g) the file is the binary or library
// and the line is "+0x<offset>" within it, for addr2line.
std::string FramesText(int max_frames);

// A captured stack, one line per frame, innermost first:
// "<function> <file>:<line>\n", symbolized as in FramesText. Every address
// is taken as a return address (the call before it is looked up), as
// backtrace() gives them for the frames above its caller.
std::string StackText(const std::vector<void*>& return_addresses);

}  // namespace zi::log::logerr
