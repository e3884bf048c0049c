#include "log/logerr.h"

#include <cxxabi.h>
#include <elfutils/libdwfl.h>
#include <execinfo.h>
#include <unistd.h>

#include <cstdlib>

#include "base/hash.h"
#include "base/uptime.h"

namespace zi::log::logerr {
namespace {

std::string_view LastPathElement(std::string_view s) {
  size_t slash = s.rfind('/');
  return slash == std::string_view::npos ? s : s.substr(slash + 1);
}

std::string Demangle(const char* name) {
  if (!name) return "?";
  int status = 0;
  char* d = abi::__cxa_demangle(name, nullptr, nullptr, &status);
  std::string out = status == 0 && d ? d : name;
  std::free(d);
  return out;
}

// "ns::f(int, char const*) const" -> "ns::f".
std::string WithoutParameters(std::string fn) {
  for (std::string_view suffix : {" const", " volatile", " &&", " &"}) {
    if (fn.size() > suffix.size() && fn.ends_with(suffix)) fn.resize(fn.size() - suffix.size());
  }
  if (fn.empty() || fn.back() != ')') return fn;
  int depth = 0;
  for (size_t i = fn.size(); i-- > 0;) {
    if (fn[i] == ')') ++depth;
    if (fn[i] == '(' && --depth == 0) {
      fn.resize(i);
      break;
    }
  }
  return fn;
}

// "void ns::f<int>" -> "ns::f<int>": drops a leading return type.
std::string QualifiedName(const std::string& fn) {
  int depth = 0;
  size_t start = 0;
  for (size_t i = 0; i < fn.size(); ++i) {
    char c = fn[i];
    if (c == '<' || c == '(' || c == '[' || c == '{') ++depth;
    if (c == '>' || c == ')' || c == ']' || c == '}') --depth;
    if (c == ' ' && depth == 0) start = i + 1;
  }
  return fn.substr(start);
}

struct Frame {
  std::string fn;      // demangled, without return type and parameters
  std::string file;    // source file, or the module when there is no line table
  std::string line;    // source line, or "+0x<offset in module>"
  std::string module;  // last path element of the binary or library
  bool own = false;
  bool runtime = false;
};

// Symbol and source-line lookup in the running process through elfutils:
// it reads the full symbol tables (local functions and lambdas included)
// and the DWARF line tables when the binary carries them.
class Symbolizer {
 public:
  Symbolizer() {
    static char* debuginfo_path = nullptr;
    static const Dwfl_Callbacks callbacks = {
        .find_elf = dwfl_linux_proc_find_elf,
        .find_debuginfo = dwfl_standard_find_debuginfo,
        .section_address = nullptr,
        .debuginfo_path = &debuginfo_path,
    };
    dwfl_ = dwfl_begin(&callbacks);
    if (!dwfl_) return;
    dwfl_report_begin(dwfl_);
    if (dwfl_linux_proc_report(dwfl_, ::getpid()) != 0 ||
        dwfl_report_end(dwfl_, nullptr, nullptr) != 0) {
      dwfl_end(dwfl_);
      dwfl_ = nullptr;
    }
  }
  ~Symbolizer() {
    if (dwfl_) dwfl_end(dwfl_);
  }
  Symbolizer(const Symbolizer&) = delete;
  Symbolizer& operator=(const Symbolizer&) = delete;

  Frame Lookup(uintptr_t pc) {
    Frame f;
    f.fn = "?";
    f.module = "?";
    Dwfl_Module* mod = dwfl_ ? dwfl_addrmodule(dwfl_, pc) : nullptr;
    Dwarf_Addr base = 0;
    if (mod) {
      const char* name =
          dwfl_module_info(mod, nullptr, &base, nullptr, nullptr, nullptr, nullptr, nullptr);
      if (name) f.module = std::string(LastPathElement(name));
      if (const char* sym = dwfl_module_addrname(mod, pc)) {
        f.fn = std::string(LastPathElement(QualifiedName(WithoutParameters(Demangle(sym)))));
      }
    }
    int lineno = 0;
    const char* src = nullptr;
    if (Dwfl_Line* line = mod ? dwfl_module_getsrc(mod, pc) : nullptr) {
      src = dwfl_lineinfo(line, nullptr, &lineno, nullptr, nullptr, nullptr);
    }
    if (src && lineno > 0) {
      f.file = std::string(LastPathElement(src));
      f.line = std::to_string(lineno);
    } else {
      char off[24];
      std::snprintf(off, sizeof off, "+0x%zx", static_cast<size_t>(pc - base));
      f.file = f.module;
      f.line = off;
    }
    return f;
  }

 private:
  Dwfl* dwfl_ = nullptr;
};

bool IsRuntime(std::string_view module, std::string_view fn) {
  for (std::string_view lib : {"libc.so", "libstdc++.so", "ld-linux", "libgcc_s", "libpthread",
                               "libasan", "libtsan", "libubsan"}) {
    if (module.starts_with(lib)) return true;
  }
  for (std::string_view p : {"std::", "__libc_", "_start", "start_thread", "clone",
                             "execute_native_thread_routine", "__gnu_cxx::"}) {
    if (fn.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

Key DigestorPlain(const base::Error& err) { return Key{err.message(), false}; }

Key DigestorCode(const base::Error& err) {
  if (!err.code().empty()) return Key{err.code(), true};
  if (err.kind() == base::ErrorKind::kServer && err.number() != 0)
    return Key{std::to_string(err.number()), true};
  return DigestorPlain(err);
}

Option WithDebugLogger(log::LineFunc f) {
  return [f = std::move(f)](Config& c) { c.log_debugln = f; };
}
Option WithDigestor(Digestor d) {
  return [d = std::move(d)](Config& c) { c.err_digestor = d; };
}
Option WithMaxFramesToLog(int n) {
  return [n](Config& c) { c.max_frames_to_log = n; };
}
Option WithLastErrorSketchSize(int64_t capacity) {
  return [capacity](Config& c) { c.last_error_sketch_size = capacity; };
}
Option WithMinWarnIntervalSecs(uint32_t secs) {
  return [secs](Config& c) { c.min_warn_interval_secs = secs; };
}
Option WithUptime(std::function<uint32_t()> uptime) {
  return [uptime = std::move(uptime)](Config& c) { c.uptime = uptime; };
}

ErrorState::ErrorState(std::string prefix, Config config)
    : prefix_(std::move(prefix)),
      config_(std::move(config)),
      last_error_(sketch::lastseen32::NewSketch(config_.last_error_sketch_size)) {}

std::unique_ptr<ErrorState> ErrorState::New(std::string prefix, log::LineFunc log_warnln,
                                            const std::vector<Option>& options) {
  if (!prefix.empty() && prefix.back() != ' ') prefix.push_back(' ');
  Config c;
  c.log_warnln = std::move(log_warnln);
  c.uptime = [] { return base::uptime::Get(); };
  for (const Option& o : options) o(c);
  return std::unique_ptr<ErrorState>(new ErrorState(std::move(prefix), std::move(c)));
}

__attribute__((noinline)) void ErrorState::Update(const base::Error& err,
                                                  std::optional<std::string_view> key) {
  Key k = key ? Key{std::string(*key), true} : config_.err_digestor(err);
  const uint32_t now = config_.uptime();
  const uint64_t h = base::Crc64(k.text);
  bool warn;
  {
    base::MutexLock lock(mu_);
    uint32_t last = last_error_.Get(h);
    warn = last == 0 || uint64_t{now} >= uint64_t{last} + config_.min_warn_interval_secs;
    if (warn) last_error_.Record(h, now);
  }
  const log::LineFunc& out = warn ? config_.log_warnln : config_.log_debugln;
  if (!out) return;
  std::string line = prefix_;
  if (config_.max_frames_to_log > 0) line += FramesText(config_.max_frames_to_log);
  line += '(';
  if (k.shown) line += k.text;
  line += "): ";
  line += err.message();
  out(line);
}

namespace {

// Looks up each address; `return_from` is the index of the first one that
// is a return address (it points after the call, so the call itself is
// looked up).
std::vector<Frame> LookupFrames(void* const* addrs, size_t n, size_t return_from) {
  // The process's symbol and line tables are read once and kept: reading
  // them costs far more than a lookup.
  static base::Mutex sym_mu;  // guards sym and what it points to; a leaf lock
  static Symbolizer* sym ZI_GUARDED_BY(sym_mu) ZI_PT_GUARDED_BY(sym_mu) = nullptr;
  std::vector<Frame> frames;
  frames.reserve(n);
  base::MutexLock lock(sym_mu);
  if (!sym) sym = new Symbolizer;
  for (size_t i = 0; i < n; ++i) {
    uintptr_t pc = reinterpret_cast<uintptr_t>(addrs[i]) - (i >= return_from ? 1 : 0);
    Frame f = sym->Lookup(pc);
    f.own = f.fn.starts_with("zi::log::logerr::");
    f.runtime = IsRuntime(f.module, f.fn);
    frames.push_back(std::move(f));
  }
  return frames;
}

}  // namespace

std::string StackText(const std::vector<void*>& return_addresses) {
  std::string out;
  for (const Frame& f : LookupFrames(return_addresses.data(), return_addresses.size(), 0)) {
    out += f.fn + " " + f.file + ":" + f.line + "\n";
  }
  return out;
}

__attribute__((noinline)) std::string FramesText(int max_frames) {
  if (max_frames <= 0) return "";
  void* addrs[64];
  int n = backtrace(addrs, 64);
  std::vector<Frame> frames;
  bool leading = true;
  for (Frame& f : LookupFrames(addrs, static_cast<size_t>(n), 1)) {
    if (leading && (f.own || f.runtime)) continue;
    leading = false;
    frames.push_back(std::move(f));
  }
  while (!frames.empty() && frames.back().runtime) frames.pop_back();
  if (frames.empty()) return "";
  size_t first = frames.size() > static_cast<size_t>(max_frames)
                     ? frames.size() - static_cast<size_t>(max_frames)
                     : 0;
  std::string out = "[";
  for (size_t i = first; i < frames.size(); ++i) {
    if (i > first) out += " ; ";
    out += frames[i].fn + ":" + frames[i].file + ":" + frames[i].line;
  }
  out += "] ";
  return out;
}

}  // namespace zi::log::logerr
