// ConnectToDB against the test service API and the test SQL Server, with a
// fake clock driving the back-off.
#include "mssql/connect_db.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <thread>

#include "api/client.h"
#include "fakes/health/fake_api.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "health/checkin.h"
#include "health/features.h"
#include "log/log.h"
#include "mssql/driver.h"
#include "net/http.h"
#include "tds/db.h"
#include "unit/mssql/pool_check.h"
#include "unit/tds/fakeserver.h"

namespace zi::mssql::metricagent {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;
using zi::tds::testing::FakeServer;

constexpr uint64_t kHost = 42;
constexpr std::chrono::seconds kStart(1577836800);  // the fake clock's start
const char* kCredsPath = "/api/v2/hosts/42/credentials";
const char* kAssertsPath = "/api/v2/asserts/asserts";

const char* kScenario = R"json({
  "logins": [{"user": "sa", "password": "Passw0rd!"}],
  "queries": [{"text": "select 1;", "results": [{"columns": [{"name": "", "type": "int"}], "rows": [[1]]}]},
              %POOL%]
})json";

std::string ScenarioText() {
  std::string s = kScenario;
  s.replace(s.find("%POOL%"), 6, zi::mssql::testing::kPoolQueryEntry);
  return s;
}

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) n++;
  return n;
}

class ConnectToDBTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    api_ = new fakes::FakeServiceApi();
    tds_ = new FakeServer(ScenarioText());
  }
  static void TearDownTestSuite() {
    delete tds_;
    delete api_;
  }

  void SetUp() override {
    ASSERT_NE(tds_->port(), 0);
    api_->Reset();
    client_ = api::NewClient("tok", api_->HttpUrl() + "/api",
                             std::make_shared<net::Transport>(net::TransportConfig{}));
    checkins_.Setup("zi-zadez-ovurevo", "1.0", "build abc", &checkin_sender_);
    internal::ResetConnectToDBCalls();
    dir_ = ::testing::TempDir() + "/connect_db_test_" + std::to_string(::getpid());
    std::filesystem::create_directories(dir_);
  }
  void TearDown() override { std::filesystem::remove_all(dir_); }

  std::string Port() const { return std::to_string(tds_->port()); }

  std::string WriteFile(const std::string& content) {
    std::string path = dir_ + "/creds.json";
    std::ofstream(path) << content;
    return path;
  }

  std::string GoodFile() {
    return WriteFile(R"({"host":"127.0.0.1","port":")" + Port() +
                     R"(","user":"sa","pass":"Passw0rd!"})");
  }

  ConnectEnv Env(bool fetch_config, std::string file = "", std::string binding = "") {
    ConnectEnv env;
    env.clock = &clock_;
    env.checkins = &checkins_;
    env.db_feature = feature_;
    env.api = client_.get();
    env.credentials_file = std::move(file);
    env.binding = std::move(binding);
    env.fetch_config = fetch_config;
    env.host_id = kHost;
    env.uptime = [this] { return uptime_.load(); };
    env.spawn = [this](std::function<void()> task) {
      spawned_++;
      task();
    };
    return env;
  }

  void AnswerCreds(const json& creds, std::string type = "instance", int times = 0) {
    json rule = {{"method", "GET"},
                 {"path", kCredsPath},
                 {"headers", {{"X-Kx-Meta-Credential-Type", type}}},
                 {"json", creds}};
    if (times > 0) rule["times"] = times;
    api_->AddRule(rule);
  }

  json ServerCreds(const std::string& pass = "Passw0rd!") {
    return {
        {"host", "127.0.0.1"}, {"port", Port()}, {"user", "sa"}, {"pass", pass}, {"db", "master"}};
  }

  // The recorded requests to `path`, waiting for at least `n` of them.
  std::vector<json> RequestsTo(const std::string& path, size_t n = 0) {
    std::vector<json> out;
    for (int tries = 0; tries < 100; tries++) {
      out.clear();
      for (const auto& r : api_->Requests(0)) {
        if (r["path"] == path) out.push_back(r);
      }
      if (out.size() >= n) break;
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return out;
  }

  std::string CheckinStatus() {
    auto s = checkins_.Lookup("connectToDB");
    return s ? s->status : "";
  }

  static fakes::FakeServiceApi* api_;
  static FakeServer* tds_;
  base::FakeClock clock_;
  fakes::FakeCheckinSender checkin_sender_;
  health::checkin::Table checkins_{clock_};
  health::features::Table features_{clock_};
  std::shared_ptr<health::features::Feature> feature_ =
      features_.Register("DB Connection", "DB Connection");
  std::shared_ptr<api::Client> client_;
  std::atomic<uint32_t> uptime_{1};
  std::atomic<int> spawned_{0};
  std::string dir_;
  base::Signal never_;
};

fakes::FakeServiceApi* ConnectToDBTest::api_ = nullptr;
FakeServer* ConnectToDBTest::tds_ = nullptr;

TEST_F(ConnectToDBTest, FileOnlyWithFetchConfigOff) {
  log::ScopedCapture cap;
  log::SetLevel(log::LogLevel::kDebug);
  Driver driver;
  Connected c = ConnectToDB(Env(false, GoodFile()), driver, {}, never_);
  ASSERT_NE(c.db, nullptr);
  EXPECT_TRUE(c.db->Ping());
  EXPECT_EQ(Get(c.creds, "source"), "file");
  EXPECT_EQ(Get(c.creds, "host"), "127.0.0.1");
  EXPECT_THAT(cap.Text(),
              HasSubstr("] credentials sources: [file] 1 credentials, [file] using catch-all "
                        "(host,pass,port,user)\n"));
  EXPECT_THAT(
      cap.Text(),
      HasSubstr("] base credentials: map[string]string{\"host\":\"127.0.0.1\", \"pass\":\"****\", "
                "\"port\":\"" +
                Port() + "\", \"source\":\"file\", \"user\":\"sa\"}\n"));
  EXPECT_THAT(cap.Text(), Not(HasSubstr("Passw0rd!")));
  EXPECT_EQ(CheckinStatus(), "ExitedOK");
  EXPECT_EQ(feature_->Snapshot().state, "Ok");
  EXPECT_TRUE(RequestsTo(kCredsPath).empty());

  // The first call sends one check-in at once.
  EXPECT_EQ(spawned_.load(), 1);
  ASSERT_EQ(checkin_sender_.Calls().size(), 1u);
  EXPECT_EQ(checkin_sender_.Calls()[0].host, kHost);

  // The success assert.
  auto asserts = RequestsTo(kAssertsPath, 1);
  ASSERT_EQ(asserts.size(), 1u);
  json body = json::parse(asserts[0]["body"].get<std::string>());
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 1u);
  EXPECT_EQ(body[0]["host"], kHost);
  EXPECT_EQ(body[0]["checkTs"], kStart.count());
  EXPECT_EQ(body[0]["condition"], "agent.db.connection");
  EXPECT_EQ(body[0]["message"], "Connected to the database successfully.");
  EXPECT_EQ(body[0]["passed"], true);
  EXPECT_EQ(body[0]["severity"], "warn");
  EXPECT_EQ(body[0]["id"], 0);
  EXPECT_EQ(body[0]["assertType"], 0);

  // A later call is not the first: no sources line, no extra check-in.
  cap.Clear();
  Connected again = ConnectToDB(Env(false, GoodFile()), driver, {}, never_);
  ASSERT_NE(again.db, nullptr);
  EXPECT_THAT(cap.Text(), Not(HasSubstr("credentials sources:")));
  EXPECT_EQ(spawned_.load(), 1);
}

TEST_F(ConnectToDBTest, ApiOnly) {
  log::ScopedCapture cap;
  AnswerCreds(ServerCreds(), "instance");
  Driver driver;
  Connected c = ConnectToDB(Env(true), driver, {}, never_);
  ASSERT_NE(c.db, nullptr);
  EXPECT_EQ(Get(c.creds, "source"), "instance");
  EXPECT_EQ(Get(c.creds, "source_db"), "master");
  EXPECT_EQ(Get(c.creds, "user"), "sa");
  EXPECT_THAT(cap.Text(),
              HasSubstr("] credentials sources: [api] instance (db,host,pass,port,user)\n"));
  auto requests = RequestsTo(kCredsPath, 1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "GET");
  EXPECT_EQ(requests[0]["query"], "type=mssql");
  EXPECT_EQ(CheckinStatus(), "ExitedOK");
}

TEST_F(ConnectToDBTest, Api404WithFileCredentials) {
  log::ScopedCapture cap;
  api_->AddRule({{"method", "GET"}, {"path", kCredsPath}, {"status", 404}});
  Driver driver;
  Connected c = ConnectToDB(Env(true, GoodFile()), driver, {}, never_);
  ASSERT_NE(c.db, nullptr);
  EXPECT_EQ(Get(c.creds, "source"), "file");
  EXPECT_THAT(cap.Text(),
              HasSubstr("] credentials sources: [file] 1 credentials, [file] using catch-all "
                        "(host,pass,port,user), [api] no creds\n"));
  EXPECT_THAT(cap.Text(),
              Not(HasSubstr("ConnectToDB: ")));  // a 404 with file credentials is no error
}

TEST_F(ConnectToDBTest, ApiHostPortMatchesFileEntry) {
  log::ScopedCapture cap;
  // The API names the server; the file holds the password for it.
  AnswerCreds({{"host", "127.0.0.1"}, {"port", Port()}, {"user", "sa"}, {"pass", "stale"}},
              "instance");
  std::string file =
      WriteFile(R"({"127.0.0.1:)" + Port() + R"(":{"pass":"Passw0rd!"},"db9:1433":{"pass":"x"}})");
  Driver driver;
  Connected c = ConnectToDB(Env(true, file), driver, {}, never_);
  ASSERT_NE(c.db, nullptr);
  EXPECT_EQ(Get(c.creds, "source"), "file");
  EXPECT_EQ(Get(c.creds, "pass"), "Passw0rd!");
  EXPECT_THAT(cap.Text(), HasSubstr("] credentials sources: [file] 2 credentials, [api] instance "
                                    "(host,pass,port,user), [file] API 127.0.0.1:" +
                                    Port() + " matches (pass)\n"));
}

TEST_F(ConnectToDBTest, FileBindingSelectsEntry) {
  log::ScopedCapture cap;
  std::string file = WriteFile(R"({"db9:1433":{"user":"nobody"},"127.0.0.1:)" + Port() +
                               R"(":{"host":"127.0.0.1","port":")" + Port() +
                               R"(","user":"sa","pass":"Passw0rd!"}})");
  Driver driver;
  Connected c = ConnectToDB(Env(false, file, "bad, 127.0.0.1:" + Port()), driver, {}, never_);
  ASSERT_NE(c.db, nullptr);
  EXPECT_THAT(cap.Text(),
              HasSubstr("] credentials sources: [file] 2 credentials, invalid binding \"bad\", "
                        "[file] binding 127.0.0.1:" +
                        Port() + " matches (host,pass,port,user)\n"));
}

TEST_F(ConnectToDBTest, WrongPasswordThenRightOnALaterAttempt) {
  log::ScopedCapture cap;
  AnswerCreds(ServerCreds("wrong"), "instance", 1);
  AnswerCreds(ServerCreds(), "instance");
  Driver driver;
  ConnectEnv env = Env(true);
  auto result =
      std::async(std::launch::async, [&] { return ConnectToDB(env, driver, {}, never_); });

  // The first attempt failed; the second waits 5 s before asking again,
  // having marked the connection as needing set-up.
  clock_.WaitForTimers(1);
  EXPECT_EQ(CheckinStatus(), "Unfinished");
  auto snap = feature_->Snapshot();
  EXPECT_EQ(snap.state, "SetupRequired");
  EXPECT_EQ(snap.severity, "error");
  EXPECT_EQ(snap.extra, "Can't connect to DB; check credentials");
  auto asserts = RequestsTo(kAssertsPath, 1);
  ASSERT_EQ(asserts.size(), 1u);
  json body = json::parse(asserts[0]["body"].get<std::string>());
  EXPECT_EQ(body[0]["passed"], false);
  EXPECT_EQ(body[0]["severity"], "crit");
  EXPECT_EQ(body[0]["message"],
            "Could not connect to database using provided instance credentials: login error: "
            "mssql: Login failed "
            "for user 'sa'.");
  EXPECT_EQ(RequestsTo(kCredsPath).size(), 1u);

  clock_.Advance(std::chrono::seconds(5));
  Connected c = result.get();
  ASSERT_NE(c.db, nullptr);
  EXPECT_EQ(Get(c.creds, "pass"), "Passw0rd!");
  EXPECT_EQ(RequestsTo(kCredsPath).size(), 2u);
  EXPECT_EQ(CheckinStatus(), "ExitedOK");
  EXPECT_EQ(feature_->Snapshot().state, "Ok");
  EXPECT_THAT(cap.Text(), Not(HasSubstr("wrong")));
}

TEST_F(ConnectToDBTest, BackoffSequenceAndCancel) {
  log::ScopedCapture cap;
  api_->AddRule({{"method", "GET"}, {"path", kCredsPath}, {"status", 500}});
  Driver driver;
  base::Signal cancel;
  ConnectEnv env = Env(true, GoodFile());
  auto result =
      std::async(std::launch::async, [&] { return ConnectToDB(env, driver, {}, cancel); });

  const std::chrono::seconds waits[] = {std::chrono::seconds(5), std::chrono::seconds(10),
                                        std::chrono::seconds(30), std::chrono::seconds(61),
                                        std::chrono::seconds(61)};
  size_t requests = 1;
  for (auto wait : waits) {
    SCOPED_TRACE(wait.count());
    clock_.WaitForTimers(1);
    ASSERT_EQ(RequestsTo(kCredsPath, requests).size(), requests);
    clock_.Advance(wait - std::chrono::nanoseconds(1));
    EXPECT_EQ(clock_.PendingTimers(), 1u);  // still waiting
    clock_.Advance(std::chrono::nanoseconds(1));
    requests++;
    ASSERT_EQ(RequestsTo(kCredsPath, requests).size(), requests);
  }
  clock_.WaitForTimers(1);
  cancel.Fire();
  Connected c = result.get();
  EXPECT_EQ(c.db, nullptr);
  EXPECT_THAT(CheckinStatus(), ::testing::StartsWith("Exited"));
  // Repeated identical API errors are logged once.
  EXPECT_EQ(Count(cap.Text(), "ConnectToDB: HTTP 500 can't get credentials: "), 1u);
  EXPECT_TRUE(RequestsTo(kAssertsPath).empty());
}

TEST_F(ConnectToDBTest, ConnectMainSetsPoolLimits) {
  log::ScopedCapture cap;
  Connected c = ConnectMain(Env(false, GoodFile()), {}, never_);
  ASSERT_NE(c.db, nullptr);
  zi::mssql::testing::ExpectPoolLimits(*c.db, kMainMaxOpenConns, kMainMaxIdleConns);
}

TEST(CredentialFetchWaitTest, Schedule) {
  const int64_t want[] = {0, 0, 5, 10, 30, 61, 61, 61};
  for (uint64_t n = 0; n < std::size(want); n++) {
    SCOPED_TRACE(n);
    EXPECT_EQ(std::chrono::duration_cast<std::chrono::seconds>(CredentialFetchWait(n)).count(),
              want[n]);
  }
}

// A connector that records its calls and answers from the test.
class FakeConnector : public Connector {
 public:
  std::string HostType() const override { return "mssql"; }
  base::Result<Creds> SetupUser(const Creds& creds, std::string_view) override {
    std::lock_guard lock(mu);
    setup_calls.push_back(creds);
    if (setup_result) return *setup_result;
    return base::Fail("SetupUser unsupported");
  }
  Attempt TryConnecting(const Creds& creds, std::string_view) override {
    std::lock_guard lock(mu);
    try_calls.push_back(creds);
    Attempt a;
    if (succeed) {
      a.db = std::make_shared<tds::DB>(tds::Connector(tds::ConnectParams{}));
      a.creds = creds;
    } else {
      a.error = base::Error("EOF", base::ErrorKind::kClosed);
    }
    return a;
  }
  size_t SetupCalls() {
    std::lock_guard lock(mu);
    return setup_calls.size();
  }
  size_t TryCalls() {
    std::lock_guard lock(mu);
    return try_calls.size();
  }

  std::mutex mu;
  std::vector<Creds> setup_calls, try_calls;
  std::optional<Creds> setup_result;
  bool succeed = false;
};

TEST_F(ConnectToDBTest, RootCredentialsWithFetchConfigOffArePaced) {
  log::ScopedCapture cap;
  std::string file =
      WriteFile(R"({"host":"127.0.0.1","port":"1","user":"sa","pass":"x","root":"true"})");
  FakeConnector conn;
  base::Signal cancel;
  ConnectEnv env = Env(false, file);
  auto result = std::async(std::launch::async, [&] { return ConnectToDB(env, conn, {}, cancel); });
  clock_.WaitForTimers(1);
  EXPECT_EQ(conn.SetupCalls(), 1u);
  clock_.Advance(std::chrono::seconds(5));
  clock_.WaitForTimers(1);
  EXPECT_EQ(conn.SetupCalls(), 2u);
  clock_.Advance(std::chrono::seconds(10) - std::chrono::nanoseconds(1));
  EXPECT_EQ(conn.SetupCalls(), 2u);
  cancel.Fire();
  EXPECT_EQ(result.get().db, nullptr);
  EXPECT_EQ(conn.TryCalls(), 0u);
  EXPECT_THAT(cap.Text(), HasSubstr("] SetupUser unsupported\n"));
  auto asserts = RequestsTo(kAssertsPath, 2);
  ASSERT_EQ(asserts.size(), 2u);
  json body = json::parse(asserts[0]["body"].get<std::string>());
  EXPECT_EQ(
      body[0]["message"],
      "Could not setup monitoring-user using provided root credentials: SetupUser unsupported");
  EXPECT_EQ(body[0]["severity"], "warn");
  EXPECT_EQ(body[0]["passed"], false);
}

TEST_F(ConnectToDBTest, RootCredentialsSetUpAndStored) {
  log::ScopedCapture cap;
  AnswerCreds({{"host", "h"}, {"port", "1433"}, {"user", "admin"}, {"pass", "a"}, {"root", "true"}},
              "instance");
  FakeConnector conn;
  conn.setup_result = Creds{{"host", "h"}, {"port", "1433"}, {"user", "monitor"}, {"pass", "m"}};
  conn.succeed = true;
  Connected c = ConnectToDB(Env(true), conn, {}, never_);
  ASSERT_NE(c.db, nullptr);
  ASSERT_EQ(conn.setup_calls.size(), 1u);
  EXPECT_EQ(Get(conn.setup_calls[0], "user"), "admin");
  ASSERT_EQ(conn.try_calls.size(), 1u);
  EXPECT_EQ(Get(conn.try_calls[0], "user"), "monitor");
  std::vector<json> puts;
  for (const auto& r : RequestsTo(kCredsPath, 2)) {
    if (r["method"] == "PUT") puts.push_back(r);
  }
  ASSERT_EQ(puts.size(), 1u);
  EXPECT_EQ(puts[0]["query"], "type=mssql");
  json stored = json::parse(puts[0]["body"].get<std::string>());
  EXPECT_EQ(stored["user"], "monitor");
  EXPECT_EQ(stored["pass"], "m");
}

TEST_F(ConnectToDBTest, StoringSetUpUserFailsThenRetries) {
  log::ScopedCapture cap;
  AnswerCreds({{"host", "h"}, {"port", "1433"}, {"user", "admin"}, {"pass", "a"}, {"root", "true"}},
              "instance");
  api_->AddRule({{"method", "PUT"}, {"path", kCredsPath}, {"status", 500}});
  FakeConnector conn;
  conn.setup_result = Creds{{"host", "h"}, {"port", "1433"}, {"user", "monitor"}, {"pass", "m"}};
  base::Signal cancel;
  ConnectEnv env = Env(true);
  auto result = std::async(std::launch::async, [&] { return ConnectToDB(env, conn, {}, cancel); });
  clock_.WaitForTimers(1);
  cancel.Fire();
  EXPECT_EQ(result.get().db, nullptr);
  EXPECT_EQ(conn.TryCalls(), 0u);
  EXPECT_THAT(cap.Text(),
              HasSubstr("] error setting monitoring user credentials in the API (http status 500): "
                        "HTTP Status Code: 500"));
}

TEST_F(ConnectToDBTest, NoCredentialsAssertWaitsForUptime) {
  struct Case {
    uint32_t uptime;
    size_t asserts;
  } cases[] = {{300, 0}, {301, 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uptime);
    api_->Reset();
    AnswerCreds(json::object(), "instance");
    log::ScopedCapture cap;
    uptime_ = c.uptime;
    FakeConnector conn;
    base::Signal cancel;
    ConnectEnv env = Env(true);
    auto result =
        std::async(std::launch::async, [&] { return ConnectToDB(env, conn, {}, cancel); });
    clock_.WaitForTimers(1);
    EXPECT_EQ(conn.TryCalls(), 1u);
    EXPECT_TRUE(conn.try_calls[0].empty());  // neither source gave anything
    auto asserts = RequestsTo(kAssertsPath, c.asserts);
    ASSERT_EQ(asserts.size(), c.asserts);
    if (c.asserts == 1) {
      json body = json::parse(asserts[0]["body"].get<std::string>());
      EXPECT_EQ(body[0]["message"], "Did not find any credentials for connecting to the database.");
      EXPECT_EQ(body[0]["severity"], "crit");
    }
    cancel.Fire();
    EXPECT_EQ(result.get().db, nullptr);
  }
}

TEST_F(ConnectToDBTest, ApiCredentialsWithoutUserOrPasswordFailWithEOF) {
  log::ScopedCapture cap;
  log::SetLevel(log::LogLevel::kDebug);
  AnswerCreds({{"host", "127.0.0.1"}, {"port", Port()}}, "instance");
  Driver driver;
  base::Signal cancel;
  ConnectEnv env = Env(true);
  auto result =
      std::async(std::launch::async, [&] { return ConnectToDB(env, driver, {}, cancel); });
  clock_.WaitForTimers(1);
  auto asserts = RequestsTo(kAssertsPath, 1);
  ASSERT_EQ(asserts.size(), 1u);
  json body = json::parse(asserts[0]["body"].get<std::string>());
  EXPECT_EQ(body[0]["message"],
            "Could not connect to database using provided instance credentials: EOF");
  cancel.Fire();
  EXPECT_EQ(result.get().db, nullptr);
  EXPECT_THAT(cap.Text(), HasSubstr("] base credentials: "));
  EXPECT_THAT(cap.Text(), Not(HasSubstr("trying credentials")));  // no variation, no attempt
}

TEST_F(ConnectToDBTest, BaseCredentialsUsedWhenNoSourceAnswers) {
  log::ScopedCapture cap;
  AnswerCreds(json::object(), "instance");
  FakeConnector conn;
  conn.succeed = true;
  Creds base = {{"host", "b"}, {"port", "1"}, {"user", "u"}, {"pass", "p"}};
  Connected c = ConnectToDB(Env(true), conn, base, never_);
  ASSERT_NE(c.db, nullptr);
  ASSERT_EQ(conn.try_calls.size(), 1u);
  EXPECT_EQ(conn.try_calls[0], base);
}

// No fake service is running in this test: a death test's child must not
// leave processes behind that hold its output open.
TEST(ConnectToDBDeathTest, FetchConfigOffFailureExitsWithCode2) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  std::string dir = ::testing::TempDir() + "/connect_db_death_" + std::to_string(::getpid());
  std::filesystem::create_directories(dir);
  std::string port = std::to_string(fakes::PickFreePort());
  std::string file = dir + "/creds.json";
  std::ofstream(file) << R"({"host":"127.0.0.1","port":")" + port +
                             R"(","user":"sa","pass":"secret"})";
  // The child process picks its own free port, so the port is matched by
  // form; everything else is the exact line.
  const std::string p = "[0-9]+";
  std::string line =
      "\\[FATAL\\] pid\\[[0-9]+\\] cannot connect to db @ \\{sa:\\*\\*\\*\\*@127\\.0\\.0\\.1:" + p +
      "/\\} \\+ \\{\\} : unable to open tcp connection with host '127\\.0\\.0\\.1:" + p +
      "': dial tcp 127\\.0\\.0\\.1:" + p + ": connect: connection refused\n";
  EXPECT_EXIT(
      {
        log::UseStderr();
        log::SetLevel(log::LogLevel::kInfo);
        base::FakeClock clock;
        health::checkin::Table checkins(clock);
        ConnectEnv env;
        env.clock = &clock;
        env.checkins = &checkins;
        env.credentials_file = file;
        env.fetch_config = false;
        env.host_id = kHost;
        env.spawn = [](std::function<void()>) {};
        base::Signal never;
        Driver driver;
        ConnectToDB(env, driver, {}, never);
      },
      ::testing::ExitedWithCode(2), line);
  std::filesystem::remove_all(dir);
}

}  // namespace
}  // namespace zi::mssql::metricagent
