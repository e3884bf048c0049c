// Shutdown of a real process: the probe program is started, sent signals,
// and its exit line and exit code are checked.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <string>
#include <vector>

namespace {

// Runs the probe executable as a child process, signals it, and compares its exit code and logged
// exit line with what each scenario expects. Constructing a Probe starts the child; WaitReady
// comes before Send, since an earlier signal could arrive before the probe routes it. Wait comes
// last: it drains standard error, reaps the child, closes the pipes and returns the Outcome the
// tests assert on. RunProbe wraps that order for the single-signal cases.
struct Outcome {
  int exit_code = -1;
  std::string log;  // standard error
  std::vector<std::string> exit_lines;
};

class Probe {
 public:
  explicit Probe(const std::vector<std::string>& args) {
    int out[2], err[2];
    if (pipe(out) != 0 || pipe(err) != 0) std::abort();
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      close(out[0]);
      close(err[0]);
      std::vector<char*> argv;
      std::string path = SHUTDOWN_PROBE_PATH;
      argv.push_back(path.data());
      std::vector<std::string> copy = args;
      for (auto& a : copy) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(path.c_str(), argv.data());
      // Reached only if execv fails. _exit keeps the child from running the test program's exit
      // handlers, and Wait then reports 127.
      _exit(127);
    }
    // The parent drops its write ends so that its reads see end of file once the child is gone;
    // otherwise they would block forever.
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }

  // Blocks until the probe routes its signals.
  bool WaitReady() {
    std::string got;
    char c;
    while (read(out_, &c, 1) == 1) {
      got += c;
      if (got.ends_with("ready\n")) return true;
    }
    return false;
  }

  void Send(int sig) { kill(pid_, sig); }

  // Reads standard error to its end before reaping, so a probe with much to log cannot block on a
  // full pipe while the parent waits for it.
  Outcome Wait() {
    Outcome o;
    char buf[4096];
    ssize_t n;
    while ((n = read(err_, buf, sizeof buf)) > 0) o.log.append(buf, static_cast<size_t>(n));
    int status = 0;
    waitpid(pid_, &status, 0);
    // Death by a signal maps to 128 plus its number: an unhandled SIGTERM (15) gives 143.
    o.exit_code = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    size_t start = 0;
    while (start < o.log.size()) {
      size_t end = o.log.find('\n', start);
      if (end == std::string::npos) end = o.log.size();
      std::string line = o.log.substr(start, end - start);
      // Searching from "pid[" skips the bracket that closes the level, so "[INFO] pid[42] x
      // exiting on y" is stored as "x exiting on y".
      if (line.find(" exiting on ") != std::string::npos) {
        // The text after the "[INFO] pid[N] " prefix.
        size_t p = line.find("] ", line.find("pid["));
        o.exit_lines.push_back(p == std::string::npos ? line : line.substr(p + 2));
      }
      start = end + 1;
    }
    close(out_);
    close(err_);
    return o;
  }

 private:
  pid_t pid_;
  int out_;
  int err_;
};

// Uses EXPECT_TRUE because the ASSERT macros need a function that returns void; a probe that is
// not ready is recorded as a failure and the run goes on.
Outcome RunProbe(const std::vector<std::string>& args, int sig) {
  Probe p(args);
  EXPECT_TRUE(p.WaitReady());
  p.Send(sig);
  return p.Wait();
}

// A failing event is still expected as event:sent; only a hanging one gives event:timeout. The
// hanging cases pass a budget of 300 ms to keep the test short.
TEST(Shutdown, ExitLines) {
  struct Case {
    const char* name;
    std::vector<std::string> args;
    int sig;
    const char* want;
  } cases[] = {
      {"idle agent",
       {},
       SIGTERM,
       "zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:sent] [extra:clean]"},
      {"interrupt",
       {},
       SIGINT,
       "zi-zadez-ovurevo version 1.9.124 exiting on interrupt [event:sent] [extra:clean]"},
      {"hangup, dirty",
       {"--cleanup=dirty"},
       SIGHUP,
       "zi-zadez-ovurevo version 1.9.124 exiting on hangup [event:sent] [extra:dirty]"},
      {"event fails",
       {"--event=fail"},
       SIGTERM,
       "zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:sent] [extra:clean]"},
      {"service hangs",
       {"--event=hang", "--budget-ms=300"},
       SIGTERM,
       "zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:timeout] [extra:clean]"},
      {"cleanup never ends",
       {"--cleanup=hang", "--stage=exitedConnectToDB", "--budget-ms=300"},
       SIGTERM,
       "zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:sent] "
       "[extra:timeout:exitedConnectToDB]"},
      {"both hang",
       {"--cleanup=hang", "--event=hang", "--stage=sendToAggrExited", "--budget-ms=300"},
       SIGINT,
       "zi-zadez-ovurevo version 1.9.124 exiting on interrupt [event:timeout] "
       "[extra:timeout:sendToAggrExited]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Outcome o = RunProbe(c.args, c.sig);
    EXPECT_EQ(o.exit_code, 0) << o.log;
    ASSERT_EQ(o.exit_lines.size(), 1u) << o.log;
    EXPECT_EQ(o.exit_lines[0], c.want);
    EXPECT_THAT(o.log, ::testing::HasSubstr("[INFO] pid[")) << "the exit line is an info line";
  }
}

// No --budget-ms is passed, so the probe's own default limits the hanging event.
TEST(Shutdown, HangingServiceWithTheRealBudget) {
  Outcome o = RunProbe({"--event=hang"}, SIGTERM);
  EXPECT_EQ(o.exit_code, 0);
  ASSERT_EQ(o.exit_lines.size(), 1u) << o.log;
  EXPECT_EQ(o.exit_lines[0],
            "zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:timeout] [extra:clean]");
}

TEST(Shutdown, SecondSignalChangesNothing) {
  Probe p({"--cleanup=slow"});
  ASSERT_TRUE(p.WaitReady());
  p.Send(SIGTERM);
  usleep(100 * 1000);  // the cleanup takes 500 ms: the second signal lands during it
  p.Send(SIGTERM);
  p.Send(SIGINT);
  Outcome o = p.Wait();
  EXPECT_EQ(o.exit_code, 0);
  ASSERT_EQ(o.exit_lines.size(), 1u) << o.log;
  EXPECT_EQ(o.exit_lines[0],
            "zi-zadez-ovurevo version 1.9.124 exiting on terminated [event:sent] [extra:clean]");
  // The first and last positions differ if the text was logged twice.
  EXPECT_EQ(o.log.find("sending shutdown event"), o.log.rfind("sending shutdown event"))
      << "one sequence";
}

}  // namespace
