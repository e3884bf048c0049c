// The gperftools side of the profiling task. The CPU profiler is linked
// unless the build says otherwise (ZI_CPU_PROFILER; sanitizer builds). The
// heap profiler is part of tcmalloc, which would replace malloc for the
// whole process and costs resident memory whether or not anyone profiles,
// so it is not linked: it is found at run time in a process started with
// tcmalloc preloaded.
#include <dlfcn.h>
#include <fcntl.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

#include "agent/profiling.h"
#include "base/mutex.h"

#if ZI_CPU_PROFILER
#include <gperftools/profiler.h>
#endif

namespace zi::agent {

namespace {

base::Error Errno(const std::string& what, int err) {
  return base::Error(what + ": " + std::strerror(err), base::ErrorKind::kIo, err);
}

std::string TempDir() {
  const char* tmp = getenv("TMPDIR");
  return tmp != nullptr && *tmp != '\0' ? tmp : "/tmp";
}

// tcmalloc's heap profiler (gperftools/heap-profiler.h), when the process
// runs on tcmalloc.
struct HeapProfilerApi {
  void (*start)(const char* prefix) = nullptr;
  void (*stop)() = nullptr;
  int (*running)() = nullptr;
  char* (*get)() = nullptr;
};

const HeapProfilerApi* FindHeapProfiler() {
  static const HeapProfilerApi api = [] {
    HeapProfilerApi a;
    a.start = reinterpret_cast<void (*)(const char*)>(dlsym(RTLD_DEFAULT, "HeapProfilerStart"));
    a.stop = reinterpret_cast<void (*)()>(dlsym(RTLD_DEFAULT, "HeapProfilerStop"));
    a.running = reinterpret_cast<int (*)()>(dlsym(RTLD_DEFAULT, "IsHeapProfilerRunning"));
    a.get = reinterpret_cast<char* (*)()>(dlsym(RTLD_DEFAULT, "GetHeapProfile"));
    return a;
  }();
  if (api.start == nullptr || api.stop == nullptr || api.running == nullptr || api.get == nullptr)
    return nullptr;
  return &api;
}

// The whole of an open file from its start.
[[maybe_unused]] base::Result<std::string> ReadAll(int fd) {
  std::string out;
  char buf[1 << 16];
  off_t at = 0;
  for (;;) {
    ssize_t n = pread(fd, buf, sizeof buf, at);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return std::unexpected(Errno("read profile", errno));
    if (n == 0) return out;
    out.append(buf, static_cast<size_t>(n));
    at += n;
  }
}

class Gperftools final : public Profiler {
 public:
  base::Result<void> Available(std::string_view type) const override {
    if (type == "cpu") {
      if (ZI_CPU_PROFILER) return {};
      return base::Fail("this build has no CPU profiler");
    }
    if (type == "heap") {
      if (FindHeapProfiler() != nullptr) return {};
      return base::Fail(
          "they need tcmalloc's heap profiler: start the agent with "
          "LD_PRELOAD=libtcmalloc.so.4 (package libgoogle-perftools4)");
    }
    return base::Fail("unknown profile type");
  }

  base::Result<void> StartCpu() override {
#if ZI_CPU_PROFILER
    base::MutexLock lock(mu_);
    if (cpu_fd_ >= 0) return base::Fail("a CPU profile is already running");
    // An unnamed file that the profiler opens again through /proc: nothing
    // is ever left on disk, however the process ends.
    const std::string dir = TempDir();
    const int fd = open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600);
    if (fd < 0) return std::unexpected(Errno("open a temporary file in " + dir, errno));
    const std::string path = "/proc/self/fd/" + std::to_string(fd);
    if (!ProfilerStart(path.c_str())) {
      close(fd);
      return base::Fail("the profiler did not start");
    }
    cpu_fd_ = fd;
    return {};
#else
    return base::Fail("no CPU profiler in this build");
#endif
  }

  base::Result<std::string> StopCpu() override {
#if ZI_CPU_PROFILER
    base::MutexLock lock(mu_);
    ProfilerStop();
    if (cpu_fd_ < 0) return base::Fail("no CPU profile running");
    auto bytes = ReadAll(cpu_fd_);
    close(cpu_fd_);
    cpu_fd_ = -1;
    return bytes;
#else
    return base::Fail("no CPU profiler in this build");
#endif
  }

  base::Result<void> StartHeap() override {
    const HeapProfilerApi* heap = FindHeapProfiler();
    if (heap == nullptr) return base::Fail("no heap profiler in this process");
    base::MutexLock lock(mu_);
    if (heap->running()) return base::Fail("the heap profiler is already running");
    // The profiler wants a file-name prefix for dumps of its own (one per
    // gigabyte allocated); snapshots are taken in memory instead, and a
    // prefix in a directory that is gone at once makes sure no dump is ever
    // left behind (a failed dump is only a line on standard error).
    std::string dir = TempDir() + "/zi-prof-XXXXXX";
    if (mkdtemp(dir.data()) == nullptr) return std::unexpected(Errno("mkdtemp", errno));
    heap->start((dir + "/heap").c_str());
    rmdir(dir.c_str());
    return {};
  }

  base::Result<std::string> HeapSnapshot() override {
    const HeapProfilerApi* heap = FindHeapProfiler();
    if (heap == nullptr) return base::Fail("no heap profiler in this process");
    base::MutexLock lock(mu_);
    if (!heap->running()) return base::Fail("the heap profiler is not running");
    char* text = heap->get();
    if (text == nullptr) return base::Fail("the heap profiler gave no profile");
    std::string out(text);
    free(text);
    return out;
  }

  void StopHeap() override {
    const HeapProfilerApi* heap = FindHeapProfiler();
    base::MutexLock lock(mu_);
    if (heap != nullptr && heap->running()) heap->stop();
  }

 private:
  base::Mutex mu_;
  [[maybe_unused]] int cpu_fd_ ZI_GUARDED_BY(mu_) = -1;
};

}  // namespace

Profiler& GperftoolsProfiler() {
  static auto* p = new Gperftools();
  return *p;
}

}  // namespace zi::agent
