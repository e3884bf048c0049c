/*
 * Runs the self-profiling loop: it checks the option text, asks the profiler whether it can
 * deliver, then takes one profile per interval and hands it to the sender. A bad option or a
 * profiler that will not start ends the task with an error, while a failed stop, snapshot or send
 * costs only that interval's profile. The loop gets its profiler, sender and wait from
 * ProfilingParams, which StartProfilingTask fills in on a detached thread.
 */
#include "agent/profiling.h"

#include <thread>

#include "base/format.h"
#include "config/derived.h"
#include "log/log.h"

namespace zi::agent {

namespace {

base::Error BadType(const std::string& value) {
  return base::Error(base::Sprintf("prof: bad profile type in option '%s'", value),
                     base::ErrorKind::kInvalidArgument);
}

void Send(const ProfilingParams& p, const std::string& type, const std::string& bytes) {
  api::Outcome out = p.send(type, bytes);
  if (!out.ok()) {
    log::Warnln("error sending", type, "profile:", out.error->message());
  } else {
    log::Println("sent", type, "profile");
  }
}

}  // namespace

base::Result<void> RunProfiling(const ProfilingParams& p) {
  auto req = config::ParseProfiling(p.value);
  if (!req) return std::unexpected(req.error());
  if (req->interval <= base::Duration(0)) {
    return base::Fail(base::Sprintf("prof: bad duration in option '%s': %v", p.value,
                                    "the interval must be positive"),
                      base::ErrorKind::kInvalidArgument);
  }
  const std::string& type = req->type;
  const bool cpu = type == "cpu";
  if (!cpu && type != "heap") return std::unexpected(BadType(p.value));
  if (auto available = p.profiler->Available(type); !available) {
    return base::Fail(
        base::Sprintf("prof: %s profiles are not available: %v", type, available.error().message()),
        base::ErrorKind::kInvalidArgument);
  }
  // Heap profiling is switched on once and stays on across intervals, whereas a CPU profile is
  // started and stopped anew in each round.
  if (!cpu) {
    if (auto started = p.profiler->StartHeap(); !started) return std::unexpected(started.error());
  }
  log::Printf("will send %s profile every %v", type, req->interval);

  for (;;) {
    std::string buf;
    if (cpu) {
      if (auto started = p.profiler->StartCpu(); !started) {
        return base::Fail(
            base::Sprintf("prof: error starting CPU profile: %v", started.error().message()),
            base::ErrorKind::kGeneric);
      }
      // The answer is looked at only after StopCpu, so the profiler is not left running when the
      // task ends.
      const bool go_on = p.sleep(req->interval);
      auto profile = p.profiler->StopCpu();
      if (!go_on) return {};
      if (!profile) {
        log::Warnln("error sending", type, "profile:", profile.error().message());
        continue;
      }
      buf = std::move(*profile);
    } else {
      if (!p.sleep(req->interval)) {
        p.profiler->StopHeap();
        return {};
      }
      auto snapshot = p.profiler->HeapSnapshot();
      if (!snapshot) {
        log::Warnln("error sending", type, "profile:", snapshot.error().message());
        continue;
      }
      buf = std::move(*snapshot);
    }
    Send(p, type, buf);
  }
}

void StartProfilingTask(const std::string& value, std::shared_ptr<api::Client> api, uint64_t host,
                        std::string agent) {
  std::thread([value, api = std::move(api), host, agent = std::move(agent)] {
    ProfilingParams p;
    p.value = value;
    p.profiler = &GperftoolsProfiler();
    // The captures by reference point into the thread's own copies, which live until RunProfiling
    // has returned.
    p.send = [&](std::string_view type, std::string_view bytes) {
      return api->Agents().SendProfile(host, agent, type, bytes);
    };
    p.sleep = [](base::Duration d) {
      base::Clock::Real().Sleep(d);
      return true;
    };
    if (auto r = RunProfiling(p); !r) log::Warnln(r.error().message());
  }).detach();
}

}  // namespace zi::agent
