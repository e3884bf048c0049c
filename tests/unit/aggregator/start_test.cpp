/*
 * Checks how an aggregator address is chosen and how samples then travel to it, over real Unix and
 * UDP sockets. Time is faked except in the test of Start, so a chooser that meets a dead address
 * sleeps until another thread moves the clock on. Once an address is picked, the sample queue is
 * drained until it is closed, after which `exited` holds a value and the check-in table shows
 * kExitedOk. Listeners are bound before the code under test runs and can be read after it has
 * returned, because the kernel keeps pending connections and datagrams.
 */
#include "aggregator/start.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <atomic>
#include <cstring>
#include <filesystem>
#include <thread>

#include "aggregator/encoding.h"
#include "log/log.h"

namespace zi::aggregator {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kStart(std::chrono::seconds(1700000000));

// A fresh temporary directory, removed afterwards.
struct TempDir {
  std::filesystem::path dir;
  TempDir() {
    // mkdtemp overwrites the X characters in place, so the template has to be a writable array and
    // not a pointer to a literal.
    char tmpl[] = "/tmp/zi-aggr-start-XXXXXX";
    dir = ::mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(dir); }
  std::string Path(const char* name) const { return (dir / name).string(); }
};

// A Unix stream listener.
struct UnixListener {
  int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
  explicit UnixListener(const std::string& path) {
    sockaddr_un sa{};
    sa.sun_family = AF_UNIX;
    // The structure was zeroed and one byte less than its size is copied, so the path stays
    // terminated; a longer path would be cut.
    std::strncpy(sa.sun_path, path.c_str(), sizeof sa.sun_path - 1);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The backlog lets a connect succeed before accept is called. SendToAggregator depends on this
    // when it runs on the test's own thread: it connects twice and returns before the test accepts
    // either connection.
    EXPECT_EQ(::listen(fd, 8), 0);
  }
  ~UnixListener() { ::close(fd); }
  // Accepts one connection and reads it to its end.
  std::string AcceptAndReadAll() {
    // Blocks until a connection is there, and hands them out in the order they arrived. Reading
    // stops when the peer closes, so a connection that is opened and closed without data gives an
    // empty string.
    int c = ::accept(fd, nullptr, nullptr);
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(c, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
    ::close(c);
    return out;
  }
};

// A UDP socket on 127.0.0.1 with an ephemeral port.
struct UdpListener {
  int fd = ::socket(AF_INET, SOCK_DGRAM, 0);
  std::string address;
  UdpListener() {
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);
    // The port was left at zero in the bind, so the system picked one; getsockname is how the test
    // finds out which.
    socklen_t len = sizeof sa;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&sa), &len);
    address = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~UdpListener() { ::close(fd); }
  // The next datagram, or nullopt when none is waiting.
  std::optional<std::string> TryRecv() {
    char buf[2048];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    // Only a negative count means that nothing could be read. A count of zero is a real, empty
    // datagram and comes back as an empty string, which is how the tests recognise the probe.
    if (n < 0) return std::nullopt;
    return std::string(buf, static_cast<size_t>(n));
  }
};

// Runs ChooseAddress on its own thread and moves the fake clock on by the
// retry pause whenever the chooser is asleep, until it returns.
base::Result<std::string> ChooseWithFakeTime(base::FakeClock& clock,
                                             const std::vector<std::string>& uris) {
  // The flag is set after the result is stored, and the result is read only after the join, so the
  // two threads never touch it at the same time.
  std::atomic<bool> done{false};
  base::Result<std::string> result = base::Fail("not run");
  std::thread chooser([&] {
    result = ChooseAddress(clock, uris);
    done = true;
  });
  while (!done) {
    // Time moves only while a timer is pending, one pause at a time. The fake time that has passed
    // is then the sum of the chooser's sleeps, whatever the speed of the real threads, and can be
    // compared exactly.
    if (clock.PendingTimers() > 0) {
      clock.Advance(kChooseRetry);
    } else {
      std::this_thread::yield();
    }
  }
  chooser.join();
  return result;
}

// The outcome is read from three places: the returned address, the fake time used and the log
// lines. The time limit belongs to the whole list and not to each address, which is why two dead
// addresses take the same 4.2 s as one.
TEST(ChooseAddress, SharedBudgetOverDeadAndLiveAddresses) {
  TempDir tmp;
  const std::string dead1 = tmp.Path("dead1.sock");
  const std::string dead2 = tmp.Path("dead2.sock");
  const std::string live = tmp.Path("live.sock");
  UnixListener listener(live);
  UdpListener udp;
  const std::string kNoPort = "127.0.0.1";  // cannot be resolved as host:port

  struct Case {
    std::string name;
    std::vector<std::string> uris;
    std::string chosen;      // empty: none usable
    base::Duration elapsed;  // fake time spent choosing
    std::vector<std::string> ignored;
  };
  // Tries at 0, 0.3, ..., 3.9 s stay within the budget; the try at 4.2 s is
  // past it, so the first dead address is given up then and every later dead
  // one is tried once.
  const Case cases[] = {
      {"live first", {live, dead1}, live, 0s, {}},
      {"dead then live", {dead1, live}, live, 4200ms, {dead1}},
      {"two dead then live", {dead1, dead2, live}, live, 4200ms, {dead1, dead2}},
      {"unresolvable then udp", {kNoPort, udp.address}, udp.address, 4200ms, {kNoPort}},
      {"none usable", {dead1, dead2}, "", 4200ms, {dead1, dead2}},
      {"empty list", {}, "", 0s, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A fresh clock and a fresh capture for each case keep the elapsed time and the log lines of
    // earlier cases out of the comparison.
    base::FakeClock clock(kStart);
    log::ScopedCapture capture;
    base::Result<std::string> chosen = ChooseWithFakeTime(clock, c.uris);
    // With a pause of 0.3 s, 14 sleeps lead from the try at 0 to the try at 4.2 s. A live first
    // address or an empty list needs no sleep, so the clock has not moved.
    EXPECT_EQ(clock.Now() - kStart, c.elapsed);

    std::vector<std::string> ignored;
    std::vector<std::string> used;
    for (const std::string& line : capture.Lines()) {
      if (auto at = line.find("Ignoring aggregator URI "); at != std::string::npos) {
        std::string rest = line.substr(at + std::strlen("Ignoring aggregator URI "));
        ignored.push_back(rest.substr(0, rest.find(": ")));
        EXPECT_THAT(rest, HasSubstr(": ")) << "names the error";
      }
      if (auto at = line.find("Using aggregator URI "); at != std::string::npos) {
        std::string rest = line.substr(at + std::strlen("Using aggregator URI "));
        used.push_back(rest.substr(0, rest.find('\n')));
      }
    }
    EXPECT_EQ(ignored, c.ignored);
    if (c.chosen.empty()) {
      ASSERT_FALSE(chosen.has_value());
      EXPECT_EQ(chosen.error().message(), "No valid aggregator URIs");
      EXPECT_TRUE(used.empty());
    } else {
      ASSERT_TRUE(chosen.has_value()) << chosen.error().message();
      EXPECT_EQ(*chosen, c.chosen);
      EXPECT_THAT(used, ElementsAre(c.chosen));
    }
  }
}

TEST(ChooseAddress, IgnoredLineCarriesTheConnectError) {
  TempDir tmp;
  const std::string dead = tmp.Path("dead.sock");
  base::FakeClock clock(kStart);
  log::ScopedCapture capture;
  ASSERT_FALSE(ChooseWithFakeTime(clock, {dead}).has_value());
  EXPECT_THAT(capture.Text(),
              HasSubstr("Ignoring aggregator URI " + dead + ": UnixClient.Write: cannot connect"));
}

// A UDP socket has no connection to test, so the probe shows up as a datagram. The check for
// presence comes first, to tell an empty datagram from none at all.
TEST(ChooseAddress, UdpProbeIsAnEmptyDatagram) {
  UdpListener udp;
  base::FakeClock clock(kStart);
  log::ScopedCapture capture;
  ASSERT_TRUE(ChooseWithFakeTime(clock, {udp.address}).has_value());
  std::optional<std::string> datagram = udp.TryRecv();
  ASSERT_TRUE(datagram.has_value());
  EXPECT_EQ(*datagram, "");
}

TEST(SendToAggregator, BinaryStreamOnTheChosenSocketThenExited) {
  TempDir tmp;
  const std::string live = tmp.Path("live.sock");
  UnixListener listener(live);
  // Nothing moves this clock. That is enough here because the live address answers the first try
  // and no retry pause is needed.
  base::FakeClock clock(kStart);
  health::checkin::Table checkins(clock);
  base::Chan<telemetry::Sample> samples(4);
  base::Chan<std::monostate> exited(1);
  std::vector<std::string> reports;

  telemetry::Sample s{7, 1700000000, {}};
  s.Put("mssql.a.count", 1, telemetry::kCount);
  s.Put("mssql.b_us", 2.5, telemetry::kGauge);
  ASSERT_TRUE(samples.Send(s));
  // The sample fits in the queue of 4 and the queue is closed before the sender starts, so
  // SendToAggregator can run to its end on this thread without a second one feeding it.
  samples.Close();

  StartOptions o;
  o.clock = &clock;
  o.agent_name = "kx-mssql-metrics";
  o.uris = {live};
  o.binary = true;
  o.samples = &samples;
  o.exited = &exited;
  o.checkins = &checkins;
  o.report = [&](const std::string& line) { reports.push_back(line); };
  {
    log::ScopedCapture capture;
    SendToAggregator(o);
    EXPECT_THAT(capture.Text(), HasSubstr("Using aggregator URI " + live));
  }

  EXPECT_TRUE(exited.TryRecv().has_value());
  auto record = checkins.Lookup(kCheckinName);
  ASSERT_TRUE(record.has_value());
  EXPECT_EQ(record->status, health::checkin::kExitedOk);
  // The final report counts 3 metrics: the two put into the sample and the self-metric added by
  // the sender.
  ASSERT_EQ(reports.size(), 1u);
  EXPECT_THAT(reports[0],
              StartsWith("sendGobsToAggregatorStream(" + live + ") (exiting): cntMetrics=3  "));

  // Connections are accepted in order, so the probe must be read off before the one that carries
  // the data.
  EXPECT_EQ(listener.AcceptAndReadAll(), "") << "the probe only connects";
  std::string stream = listener.AcceptAndReadAll();
  size_t consumed = 0;
  auto frame =
      DecodeFrame({reinterpret_cast<const uint8_t*>(stream.data()), stream.size()}, &consumed);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  // One frame uses up the whole stream, so nothing follows it.
  EXPECT_EQ(consumed, stream.size());
  EXPECT_EQ(frame->host, 7u);
  EXPECT_EQ(frame->timestamp, 1700000000u);
  std::map<std::string, double> got;
  for (const auto& obs : frame->observations) got[obs.Name] = obs.Value;
  // The self-metric has the value 2, the size of the sample without itself, although the frame
  // holds three observations. Dashes in the agent name have become underscores.
  EXPECT_EQ(got, (std::map<std::string, double>{{"agents.kx_mssql_metrics.metrics_sent.count", 2},
                                                {"mssql.a.count", 1},
                                                {"mssql.b_us", 2.5}}));
}

TEST(SendToAggregator, PlainDatagramsWhenBinaryIsOff) {
  UdpListener udp;
  base::FakeClock clock(kStart);
  health::checkin::Table checkins(clock);
  base::Chan<telemetry::Sample> samples(4);
  telemetry::Sample s{7, 1700000000, {}};
  s.Put("mssql.waiting_tasks.count", 12, telemetry::kCount);
  ASSERT_TRUE(samples.Send(s));
  samples.Close();

  // Neither `agent_name` nor `exited` is set here. The datagram expected after the probe holds
  // just the metric's own line, with no self-metric beside it.
  StartOptions o;
  o.clock = &clock;
  o.uris = {udp.address};
  o.binary = false;
  o.samples = &samples;
  o.checkins = &checkins;
  o.report = [](const std::string&) {};
  {
    log::ScopedCapture capture;
    SendToAggregator(o);
  }
  EXPECT_EQ(udp.TryRecv(), std::optional<std::string>("")) << "the probe";
  // The text form is host, name, value and type letter, separated by spaces and ended by a
  // newline.
  EXPECT_EQ(udp.TryRecv(), std::optional<std::string>("7 mssql.waiting_tasks.count 12 c\n"));
  EXPECT_EQ(checkins.Lookup(kCheckinName)->status, health::checkin::kExitedOk);
}

TEST(Start, RunsTheSenderOnItsOwnTaskUntilTheQueueCloses) {
  TempDir tmp;
  const std::string live = tmp.Path("live.sock");
  UnixListener listener(live);
  // The task is detached: everything it touches lives until the process ends
  // (the process-wide check-in table, queues with static storage).
  static base::Chan<telemetry::Sample> samples_queue(4);
  static base::Chan<std::monostate> exited_queue(1);
  base::Chan<telemetry::Sample>* samples = &samples_queue;
  base::Chan<std::monostate>* exited = &exited_queue;
  telemetry::Sample s{7, 1700000000, {}};
  s.Put("mssql.a.count", 1, telemetry::kCount);
  ASSERT_TRUE(samples->Send(s));

  // `binary` and `clock` keep their defaults. Decoding a frame at the end works only because the
  // default encoding is the binary one.
  StartOptions o;
  o.agent_name = "kx-mssql-metrics";
  o.uris = {live};
  o.samples = samples;
  o.exited = exited;
  o.report = [](const std::string&) {};
  o.checkins = &health::checkin::Default();
  log::ScopedCapture capture;
  Start(o, task::robustly::RunOptions{});
  // This blocks until the task has made its probe, so the queue is closed while the sender task is
  // already under way.
  EXPECT_EQ(listener.AcceptAndReadAll(), "") << "the probe only connects";
  samples->Close();
  EXPECT_TRUE(exited->Recv().has_value());
  // The task records its exit right after the sender returns.
  while (health::checkin::Default().Lookup(kCheckinName).value_or(api::AgentTaskStatus{}).status !=
         health::checkin::kExitedOk)
    std::this_thread::yield();
  // The stream is read only after the task has exited; until then the connection and its bytes
  // wait in the listener's backlog.
  std::string stream = listener.AcceptAndReadAll();
  size_t consumed = 0;
  auto frame =
      DecodeFrame({reinterpret_cast<const uint8_t*>(stream.data()), stream.size()}, &consumed);
  ASSERT_TRUE(frame.has_value()) << frame.error().message();
  EXPECT_EQ(frame->observations.size(), 2u);
}

TEST(SendToAggregatorDeathTest, NoUsableAddressIsFatal) {
  TempDir tmp;
  const std::string dead = tmp.Path("dead.sock");
  // The statement runs in a child process, so the exit with code 1 does not end the test run. The
  // clock is moved by a detached thread that loops for ever, and the exit of the child is what
  // ends it. WaitForTimers holds each step back until the chooser is asleep, so time is not spent
  // before a try has been made.
  EXPECT_EXIT(
      {
        base::FakeClock clock(kStart);
        std::thread([&clock] {
          for (;;) {
            clock.WaitForTimers(1);
            clock.Advance(kChooseRetry);
          }
        }).detach();
        health::checkin::Table checkins(clock);
        base::Chan<telemetry::Sample> samples(1);
        StartOptions o;
        o.clock = &clock;
        o.uris = {dead};
        o.samples = &samples;
        o.checkins = &checkins;
        SendToAggregator(o);
      },
      ::testing::ExitedWithCode(1), "\\[FATAL\\] pid\\[[0-9]+\\] No valid aggregator URIs");
}

}  // namespace
}  // namespace zi::aggregator
