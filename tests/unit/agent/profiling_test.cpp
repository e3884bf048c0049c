/*
 * Drives RunProfiling with a scripted profiler, send and sleep, so that a task of several
 * intervals ends at once and its calls can be compared exactly. TaskRun wires these into
 * ProfilingParams, runs the task to its end and keeps what was slept, sent, logged and returned.
 * One test replaces the send with a real API client talking to FakeServiceApi, to check the path
 * and body on the wire. The last tests use the real profilers with TMPDIR set to a private
 * directory, and are skipped where the build lacks them.
 */
#include "agent/profiling.h"

#include <dirent.h>
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstring>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "api/client.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "log/log.h"
#include "net/http.h"
#include "support/base64.h"
#include "support/logtext.h"

namespace zi::agent {
namespace {

using std::chrono::seconds;

// Records what the task asked of it; each profile is "<type>-<n>".
class FakeProfiler : public Profiler {
 public:
  // Refuses nothing but \"cpu\", and that on request. Other types, even unknown ones, pass here,
  // so the refusal of \"wall\" must come from the task itself.
  base::Result<void> Available(std::string_view type) const override {
    if (type == "cpu" && !cpu_supported) return base::Fail("this build has no CPU profiler");
    return {};
  }
  base::Result<void> StartCpu() override {
    // Recorded before the error is returned, so a failed start still shows in `calls`.
    calls.push_back("StartCpu");
    if (!start_error.empty()) return base::Fail(start_error);
    return {};
  }
  base::Result<std::string> StopCpu() override {
    calls.push_back("StopCpu");
    return "cpu-" + std::to_string(++n);
  }
  base::Result<void> StartHeap() override {
    calls.push_back("StartHeap");
    return {};
  }
  base::Result<std::string> HeapSnapshot() override {
    calls.push_back("HeapSnapshot");
    return "heap-" + std::to_string(++n);
  }
  void StopHeap() override { calls.push_back("StopHeap"); }

  bool cpu_supported = true;
  std::string start_error;
  std::vector<std::string> calls;
  // Shared by CPU and heap profiles and raised when one is taken, so the number in a profile's
  // text gives its place in the order.
  int n = 0;
};

// A task run against FakeProfiler whose sleep lets `rounds` intervals pass
// and then ends it; sends fail for the rounds listed in `failing`.
struct TaskRun {
  FakeProfiler profiler;
  std::vector<base::Duration> sleeps;
  std::vector<std::pair<std::string, std::string>> sent;
  std::vector<std::string> log;
  base::Result<void> result;

  TaskRun(const std::string& value, size_t rounds, std::vector<size_t> failing = {},
          std::function<void(FakeProfiler&)> setup = {}) {
    // The fake has to be changed before RunProfiling starts, since the whole run happens inside
    // this constructor.
    if (setup) setup(profiler);
    log::ScopedCapture capture;
    ProfilingParams p;
    p.value = value;
    p.profiler = &profiler;
    p.send = [&](std::string_view type, std::string_view bytes) {
      // Stored before the failure check, so the entries of `failing` count from 1 and failed sends
      // appear in `sent` too. With {2}, the second send finds sent.size() == 2 and gets the error.
      sent.emplace_back(type, bytes);
      api::Outcome out;
      for (size_t f : failing) {
        if (f == sent.size()) out.error = base::Error("HTTP Status Code: 503");
      }
      return out;
    };
    // True means the interval passed, false that the task is to end. With `rounds` 3, calls 1 to 3
    // return true and call 4 returns false, so `sleeps` holds 4 entries.
    p.sleep = [&](base::Duration d) {
      sleeps.push_back(d);
      return sleeps.size() <= rounds;
    };
    result = RunProfiling(p);
    // Copied while the capture is still alive; it is local to the constructor.
    log = zi::testing::BareLines(capture.Lines());
  }
};

TEST(Profiling, BadOptionsEndTheTaskBeforeAnyProfile) {
  const struct {
    std::string value;
    std::string error;
  } cases[] = {
      {"cpu", "prof: option 'cpu' isn't type/duration"},
      {"cpu/1s/2s", "prof: option 'cpu/1s/2s' isn't type/duration"},
      {"cpu/soon", "prof: bad duration in option 'cpu/soon': "},
      // Zero would send profiles back to back for ever.
      {"cpu/0s", "prof: bad duration in option 'cpu/0s': the interval must be positive"},
      {"heap/-5s", "prof: bad duration in option 'heap/-5s': the interval must be positive"},
      {"wall/1s", "prof: bad profile type in option 'wall/1s'"},
      // A garbage-collected runtime's profiles: nothing to take here.
      {"block/1s", "prof: bad profile type in option 'block/1s'"},
      {"mutex/1s", "prof: bad profile type in option 'mutex/1s'"},
      {"goroutine/1s", "prof: bad profile type in option 'goroutine/1s'"},
      {"threadcreate/1s", "prof: bad profile type in option 'threadcreate/1s'"},
  };
  for (const auto& c : cases) {
    // Three rounds are on offer, so an option accepted by mistake would leave calls and sends
    // behind for the checks below.
    TaskRun run(c.value, 3);
    ASSERT_FALSE(run.result) << c.value;
    // Compares the beginning alone: the `cpu/soon` row stops before the reason, whose wording is
    // left open.
    EXPECT_EQ(run.result.error().message().substr(0, c.error.size()), c.error) << c.value;
    EXPECT_TRUE(run.profiler.calls.empty()) << c.value;
    EXPECT_TRUE(run.sent.empty()) << c.value;
    EXPECT_TRUE(run.log.empty()) << c.value;
  }
}

TEST(Profiling, AProfilerThisProcessLacksEndsTheTaskSayingWhy) {
  // The option itself is well formed; the profiler's own reason must end up in the task's error.
  TaskRun run("cpu/1s", 3, {}, [](FakeProfiler& f) { f.cpu_supported = false; });
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(),
            "prof: cpu profiles are not available: this build has no CPU profiler");
  EXPECT_TRUE(run.profiler.calls.empty());
}

TEST(Profiling, CpuProfilesCoverEachIntervalAndFailedSendsAreOnlyLogged) {
  TaskRun run("cpu/30s", 3, {2});
  ASSERT_TRUE(run.result);
  // Three full intervals plus the one that ends the task.
  EXPECT_EQ(run.sleeps, (std::vector<base::Duration>(4, seconds(30))));
  // The fourth start and stop belong to the last, cut-short interval: the profiler has to be
  // stopped even though its result, cpu-4, is dropped.
  EXPECT_EQ(run.profiler.calls,
            (std::vector<std::string>{"StartCpu", "StopCpu", "StartCpu", "StopCpu", "StartCpu",
                                      "StopCpu", "StartCpu", "StopCpu"}));
  // The profile cut short by the end is not sent.
  EXPECT_EQ(run.sent, (std::vector<std::pair<std::string, std::string>>{
                          {"cpu", "cpu-1"}, {"cpu", "cpu-2"}, {"cpu", "cpu-3"}}));
  EXPECT_EQ(run.log, (std::vector<std::string>{
                         "[INFO] will send cpu profile every 30s",
                         "[INFO] sent cpu profile",
                         "[WARN] error sending cpu profile: HTTP Status Code: 503",
                         "[INFO] sent cpu profile",
                     }));
}

TEST(Profiling, AFailedCpuStartEndsTheTask) {
  TaskRun run("cpu/1m", 3, {}, [](FakeProfiler& f) { f.start_error = "already running"; });
  ASSERT_FALSE(run.result);
  EXPECT_EQ(run.result.error().message(), "prof: error starting CPU profile: already running");
  // The start comes before the first sleep, so its failure ends the task without waiting an
  // interval.
  EXPECT_TRUE(run.sleeps.empty());
  EXPECT_TRUE(run.sent.empty());
}

TEST(Profiling, HeapProfilingRunsWhileTheTaskRunsWithASnapshotPerInterval) {
  TaskRun run("heap/1m30s", 2);
  ASSERT_TRUE(run.result);
  // Unlike the CPU case, one start and one stop enclose the whole task. The third sleep returns
  // false, so it leads straight to StopHeap without a last snapshot.
  EXPECT_EQ(run.profiler.calls,
            (std::vector<std::string>{"StartHeap", "HeapSnapshot", "HeapSnapshot", "StopHeap"}));
  EXPECT_EQ(run.sent, (std::vector<std::pair<std::string, std::string>>{{"heap", "heap-1"},
                                                                        {"heap", "heap-2"}}));
  ASSERT_FALSE(run.log.empty());
  EXPECT_EQ(run.log[0], "[INFO] will send heap profile every 1m30s");
}

// The profile goes to the service API as one JSON string holding its bytes
// in base64, under the profile's type.
TEST(Profiling, ProfilesReachTheServiceApi) {
  fakes::FakeServiceApi fake;
  auto client = api::NewClient("tok", fake.HttpUrl() + "/api",
                               std::make_shared<net::Transport>(net::TransportConfig{}));
  // The length is explicit because the first byte is NUL, which would otherwise end the text at
  // once. The 0xff byte is not valid UTF-8 and could not stand in a JSON string unencoded.
  const std::string bytes("\x00\x01profile\xff\n", 11);
  FakeProfiler profiler;
  ProfilingParams p;
  p.value = "heap/10s";
  p.profiler = &profiler;
  // Ignores the fake's snapshot text and sends the fixed binary bytes instead.
  p.send = [&](std::string_view type, std::string_view) {
    return client->Agents().SendProfile(17, "zi-zadez-ovurevo", type, bytes);
  };
  int rounds = 0;
  p.sleep = [&](base::Duration) { return ++rounds <= 2; };
  // Fails the first request and no more, so the two rounds show one failed and one successful
  // send.
  fake.SetRules({{{"status", 500}, {"times", 1}}});
  log::ScopedCapture capture;
  ASSERT_TRUE(RunProfiling(p));

  auto requests = fake.Requests(2);
  // Exactly one request per round: the profile answered with 500 is not sent again.
  ASSERT_EQ(requests.size(), 2u);
  for (const auto& r : requests) {
    EXPECT_EQ(r["method"], "POST");
    EXPECT_EQ(r["path"], "/api/v2/hosts/17/agents/zi-zadez-ovurevo/profiles/heap");
    auto body = nlohmann::json::parse(r["body"].get<std::string>());
    ASSERT_TRUE(body.is_string());
    EXPECT_EQ(zi::testing::Base64Decode(body.get<std::string>()), bytes);
  }
  auto lines = zi::testing::BareLines(capture.Lines());
  // The announcement, the failure and the success, in that order.
  ASSERT_EQ(lines.size(), 3u);
  EXPECT_EQ(lines[1].rfind("[WARN] error sending heap profile: ", 0), 0u) << lines[1];
  EXPECT_EQ(lines[2], "[INFO] sent heap profile");
}

// The real profilers, where this build has them: they write through files
// in a private directory, which must be gone once a profile is read.
class GperftoolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A writable array, because mkdtemp replaces the X's in place.
    char pattern[] = "/tmp/zi-prof-test-XXXXXX";
    ASSERT_NE(mkdtemp(pattern), nullptr);
    dir_ = pattern;
    const char* old = getenv("TMPDIR");
    // Copied now, since the setenv below may invalidate the pointer from getenv.
    if (old != nullptr) old_tmpdir_ = old;
    setenv("TMPDIR", dir_.c_str(), 1);
  }
  void TearDown() override {
    if (old_tmpdir_.empty()) {
      unsetenv("TMPDIR");
    } else {
      setenv("TMPDIR", old_tmpdir_.c_str(), 1);
    }
    // rmdir removes empty directories alone, so a leftover file would keep this one in place.
    rmdir(dir_.c_str());
  }
  // Entries left in the temporary directory.
  std::vector<std::string> Left() const {
    std::vector<std::string> out;
    DIR* d = opendir(dir_.c_str());
    // Returns an entry rather than an empty list, so that a directory that cannot be read does not
    // pass as one with nothing left in it.
    if (d == nullptr) return {"<cannot open " + dir_ + ">"};
    while (dirent* e = readdir(d)) {
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
        out.push_back(e->d_name);
    }
    closedir(d);
    return out;
  }

  std::string dir_;
  std::string old_tmpdir_;
};

TEST_F(GperftoolsTest, CpuProfileIsAPprofFileAndLeavesNothingBehind) {
  Profiler& p = GperftoolsProfiler();
  if (!p.Available("cpu")) GTEST_SKIP() << "this build has no CPU profiler";
  ASSERT_TRUE(p.StartCpu());
  EXPECT_TRUE(Left().empty()) << "the file's name goes as soon as both sides hold it open";
  // The refused second start must not disturb the first: StopCpu below still returns its profile.
  EXPECT_FALSE(p.StartCpu()) << "one CPU profile at a time";
  // Work for the profiler to sample. Without volatile the compiler could drop the loop; the
  // unsigned arithmetic wraps by definition.
  volatile uint64_t x = 1;
  for (int i = 0; i < 20000000; ++i) x = x * 6364136223846793005ull + 1442695040888963407ull;
  auto bytes = p.StopCpu();
  ASSERT_TRUE(bytes) << bytes.error().message();
  // The legacy pprof header: words 0, 3 (header words), 0 (version), the
  // sampling period, 0.
  ASSERT_GE(bytes->size(), 5 * sizeof(uintptr_t));
  uintptr_t header[5];
  // Copied out because the string's bytes need not be aligned for uintptr_t.
  std::memcpy(header, bytes->data(), sizeof header);
  EXPECT_EQ(header[0], 0u);
  EXPECT_EQ(header[1], 3u);
  EXPECT_EQ(header[2], 0u);
  EXPECT_GT(header[3], 0u);
  EXPECT_TRUE(Left().empty());
  EXPECT_FALSE(p.StopCpu()) << "nothing running any more";
}

TEST_F(GperftoolsTest, HeapSnapshotsWhileRunningAndCleanUpAfter) {
  Profiler& p = GperftoolsProfiler();
  if (!p.Available("heap")) GTEST_SKIP() << "this test runs without tcmalloc";
  EXPECT_FALSE(p.HeapSnapshot()) << "not running yet";
  ASSERT_TRUE(p.StartHeap());
  // Keeps about 1 MB in 1000 strings allocated while the snapshot is taken.
  std::vector<std::string> kept;
  for (int i = 0; i < 1000; ++i) kept.emplace_back(1000, 'x');
  auto text = p.HeapSnapshot();
  ASSERT_TRUE(text) << text.error().message();
  EXPECT_EQ(text->rfind("heap profile:", 0), 0u) << text->substr(0, 80);
  p.StopHeap();
  EXPECT_TRUE(Left().empty());
  // Stopping returns the profiler to the state before StartHeap, where a snapshot is refused.
  EXPECT_FALSE(p.HeapSnapshot());
}

}  // namespace
}  // namespace zi::agent
