#include "log/log.h"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <ctime>
#include <thread>

#include "log/syslog.h"

namespace zi::log {
namespace {

constexpr std::string_view kLevelNames[] = {"DISABLED", "FATAL",   "ERROR", "WARN",
                                            "INFO",     "VERBOSE", "DEBUG", "SOURCE"};

class StderrSink final : public Sink {
 public:
  base::Result<void> WriteLine(std::string_view line) override {
    const char* p = line.data();
    size_t left = line.size();
    while (left > 0) {
      ssize_t n = ::write(STDERR_FILENO, p, left);
      if (n < 0) {
        if (errno == EINTR) continue;
        return base::Fail("write stderr", base::ErrorKind::kIo, errno);
      }
      p += n;
      left -= static_cast<size_t>(n);
    }
    return {};
  }
};

class FileSink final : public Sink {
 public:
  explicit FileSink(std::unique_ptr<logfile::Writer> w) : w_(std::move(w)) {}
  base::Result<void> WriteLine(std::string_view line) override { return w_->Write(line); }

 private:
  std::unique_ptr<logfile::Writer> w_;
};

struct State {
  // Innermost lock of the process: guards `sink` and serialises the writes.
  // Nothing is called under it except the sink, which takes no lock of ours.
  base::TimedMutex mu;
  std::shared_ptr<Sink> sink ZI_GUARDED_BY(mu) = std::make_shared<StderrSink>();
  // Read without the lock on every line; written under it.
  std::atomic<int> level{static_cast<int>(LogLevel::kInfo)};
  std::atomic<bool> source{false};
  std::atomic<bool> date_prefix{true};
  std::atomic<base::Clock*> clock{&base::Clock::Real()};
};

// Never destroyed: threads may log, and Exit may run, during static destruction.
State& S() {
  static State* s = new State;
  return *s;
}

std::string_view BaseName(std::string_view path) {
  size_t slash = path.rfind('/');
  return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

std::string LocalDate(base::Time now) {
  time_t secs = std::chrono::floor<std::chrono::seconds>(now).time_since_epoch().count();
  struct tm tm;
  localtime_r(&secs, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y/%m/%d %H:%M:%S ", &tm);
  return buf;
}

// Builds and writes one line. `force_pid` writes the pid part whatever the
// current level (the fatal-exit line).
void Output(LogLevel level, std::string_view text, const std::source_location& where,
            bool force_pid) {
  State& s = S();
  std::string line;
  line.reserve(text.size() + 64);
  if (s.date_prefix.load(std::memory_order_relaxed)) line += LocalDate(s.clock.load()->Now());
  if (s.source.load(std::memory_order_relaxed)) {
    line += BaseName(where.file_name());
    line += ':';
    line += std::to_string(where.line());
    line += ": ";
  }
  line += '[';
  line += LevelName(level);
  line += "] ";
  if (force_pid || s.level.load(std::memory_order_relaxed) >= static_cast<int>(LogLevel::kInfo)) {
    line += "pid[";
    line += std::to_string(::getpid());
    line += "] ";
  }
  line += text;
  if (line.back() != '\n') line.push_back('\n');
  base::MutexLock lock(s.mu);
  // A failed write loses this line only; the next one tries again.
  (void)s.sink->WriteLine(line);
}

}  // namespace

namespace internal {
std::string Join(Form form, const First& first, std::span<const base::Value> rest) {
  std::string text;
  first.value.AppendTo(text);
  const base::Value* prev = &first.value;
  for (const base::Value& v : rest) {
    if (form == internal::Form::kLine || (!v.IsText() && !prev->IsText())) text.push_back(' ');
    v.AppendTo(text);
    prev = &v;
  }
  if (form == internal::Form::kLine) text.push_back('\n');
  return text;
}
}  // namespace internal

std::string_view LevelName(LogLevel level) {
  int i = static_cast<int>(level);
  if (i < 0 || i > 7) throw base::Fault(base::Sprintf("invalid log level %d", i));
  return kLevelNames[i];
}

void SetLevel(int level) {
  State& s = S();
  base::MutexLock lock(s.mu);
  level = std::clamp(level, 0, 7);
  if (level == static_cast<int>(LogLevel::kSource)) {
    s.level.store(static_cast<int>(LogLevel::kDebug));
    s.source.store(true);
  } else {
    s.level.store(level);
    s.source.store(false);
  }
}

LogLevel GetLevel() { return static_cast<LogLevel>(S().level.load()); }

bool Enabled(LogLevel level) {
  int l = static_cast<int>(level);
  // Nothing is ever written at DISABLED, so level 0 silences everything.
  return l >= 1 && l <= S().level.load(std::memory_order_relaxed);
}

void UseSink(std::shared_ptr<Sink> sink, bool date_prefix) {
  State& s = S();
  std::shared_ptr<Sink> old;
  {
    base::MutexLock lock(s.mu);
    old = std::move(s.sink);
    s.sink = std::move(sink);
    s.date_prefix.store(date_prefix);
  }
  // `old` (perhaps an open log file) is closed here, outside the lock.
}

base::Result<void> UseLogfile(const std::string& path, const logfile::Options& options) {
  auto w = logfile::Writer::New(path, options, *S().clock.load());
  if (!w) return std::unexpected(w.error());
  UseSink(std::make_shared<FileSink>(std::move(*w)), S().date_prefix.load());
  return {};
}

base::Result<void> UseSyslog(const std::string& tag, const std::string& socket_path) {
  auto sink = SyslogSink::New(tag, socket_path, *S().clock.load());
  if (!sink) return std::unexpected(sink.error());
  UseSink(std::shared_ptr<Sink>(std::move(*sink)), false);
  return {};
}

void UseStderr() { UseSink(std::make_shared<StderrSink>(), true); }

void SetClock(base::Clock& clock) { S().clock.store(&clock); }

void Exit(int code) {
  State& s = S();
  // Wait for a line in progress; a destination that hangs must not keep the
  // process alive, so give up after a second.
  (void)s.mu.TryLockFor(std::chrono::seconds(1));
  std::fflush(stdout);
  std::fflush(stderr);
  ::_exit(code);
}

namespace internal {

void Emit(LogLevel level, Form form, const First& first, std::span<const base::Value> rest) {
  Output(level, Join(form, first, rest), first.where, false);
}

void Emitf(LogLevel level, const Format& format, std::span<const base::Value> args) {
  Output(level, base::Sprintf(format.text, args), format.where, false);
}

namespace {
void StartWatchdog(int code) {
  try {
    std::thread([code] {
      std::this_thread::sleep_for(std::chrono::seconds(5));
      ::_exit(code);
    }).detach();
  } catch (const std::system_error&) {
    // Without a watchdog the exit below still happens unless the write hangs.
  }
}
}  // namespace

void FatalExit(int code, std::string_view text, const std::source_location& where, bool force_pid) {
  StartWatchdog(code);
  if (S().level.load() != static_cast<int>(LogLevel::kDisabled))
    Output(LogLevel::kFatal, text, where, force_pid);
  Exit(code);
}

void Fatal(Form form, const First& first, std::span<const base::Value> rest) {
  FatalExit(1, Join(form, first, rest), first.where, false);
}

void Fatalf(const Format& format, std::span<const base::Value> args) {
  FatalExit(1, base::Sprintf(format.text, args), format.where, false);
}

}  // namespace internal

LineFunc LineAt(LogLevel level) {
  return [level](std::string_view text) {
    internal::Plain(level, internal::Form::kLine, First(text));
  };
}

base::Result<void> MemorySink::WriteLine(std::string_view line) {
  base::MutexLock lock(mu_);
  lines_.emplace_back(line);
  return {};
}

std::vector<std::string> MemorySink::Lines() const {
  base::MutexLock lock(mu_);
  return lines_;
}

std::string MemorySink::Text() const {
  base::MutexLock lock(mu_);
  std::string out;
  for (const auto& l : lines_) out += l;
  return out;
}

void MemorySink::Clear() {
  base::MutexLock lock(mu_);
  lines_.clear();
}

struct ScopedCapture::Saved {
  std::shared_ptr<Sink> sink;
  bool date_prefix;
  int level;
  bool source;
  base::Clock* clock;
};

ScopedCapture::ScopedCapture(base::Clock& clock, bool date_prefix)
    : sink_(std::make_shared<MemorySink>()) {
  State& s = S();
  {
    base::MutexLock lock(s.mu);
    saved_ = std::make_unique<Saved>(
        Saved{s.sink, s.date_prefix.load(), s.level.load(), s.source.load(), s.clock.load()});
  }
  SetClock(clock);
  UseSink(sink_, date_prefix);
}

ScopedCapture::~ScopedCapture() {
  State& s = S();
  base::MutexLock lock(s.mu);
  s.sink = saved_->sink;
  s.date_prefix.store(saved_->date_prefix);
  s.level.store(saved_->level);
  s.source.store(saved_->source);
  s.clock.store(saved_->clock);
}

}  // namespace zi::log
