// The profiling task of the start-up settings: with `profiling` set to
// type/interval the agent profiles itself and sends one profile per interval
// to the service API (POST /hosts/H/agents/A/profiles/<type>).
//
//   cpu   a CPU profile taken over each interval (gperftools' profiler,
//         pprof format)
//   heap  heap profiling runs while the task runs; a snapshot of what is in
//         use is taken at the end of each interval (tcmalloc's heap
//         profiler, pprof text format). It records every allocation, which
//         is finer than one sample per 4096 bytes. tcmalloc is not linked
//         (it would hold several megabytes more for every agent, profiled
//         or not); a process started with tcmalloc preloaded has it.
//
// The other types the option accepts ("block", "mutex", "goroutine",
// "threadcreate") describe a garbage-collected runtime's profiler and end
// the task with "prof: bad profile type in option '<v>'". A profiler this
// process lacks ends it with "prof: <type> profiles are not available:
// <why>" (sanitizer builds carry no CPU profiler). An interval that is not
// positive would send profiles as fast as the service API takes them and
// ends the task with "prof: bad duration in option '<v>': ...".
//
// Nothing runs while `profiling` is empty: the CPU profiler installs its
// signal handler and timer only when started.
//
// Thread-safety: the profilers are process-wide, so at most one task may
// use a Profiler at a time; RunProfiling is that task.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "api/client.h"
#include "base/clock.h"
#include "base/error.h"

namespace zi::agent {

// What takes profiles of this process.
class Profiler {
 public:
  virtual ~Profiler() = default;
  // Whether this process can take profiles of `type` ("cpu" or "heap"),
  // and why not.
  virtual base::Result<void> Available(std::string_view type) const = 0;
  virtual base::Result<void> StartCpu() = 0;
  // The profile since StartCpu, in pprof format.
  virtual base::Result<std::string> StopCpu() = 0;
  virtual base::Result<void> StartHeap() = 0;
  // The heap in use now (StartHeap must have succeeded).
  virtual base::Result<std::string> HeapSnapshot() = 0;
  virtual void StopHeap() = 0;
};

// The gperftools profilers of this process. One per process.
Profiler& GperftoolsProfiler();

struct ProfilingParams {
  std::string value;  // the `profiling` option
  Profiler* profiler = nullptr;
  // Sends one profile of `type` to the service API.
  std::function<api::Outcome(std::string_view type, std::string_view bytes)> send;
  // Waits `d`; false when the task should end instead (tests; the agent
  // never ends it).
  std::function<bool(base::Duration d)> sleep;
};

// Runs the task until `sleep` says stop (then an ok result) or until it ends
// with one of the errors above or "prof: error starting CPU profile: <why>".
base::Result<void> RunProfiling(const ProfilingParams& p);

// Starts RunProfiling on a thread of its own with the gperftools profiler,
// the real clock and `api`'s SendProfile; the error it ends with is logged.
void StartProfilingTask(const std::string& value, std::shared_ptr<api::Client> api, uint64_t host,
                        std::string agent);

}  // namespace zi::agent
