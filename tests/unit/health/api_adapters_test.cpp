/*
 * Checks that check-ins, features and events leave as the right HTTP requests. ApiClientSenders
 * sits between the health code and a real API client, which talks to a fake server. A test lets
 * the health code send something, then fetches the recorded request and compares its path and JSON
 * body. The server is shared by the whole suite and reset before each test, while the client is
 * new each time. The last test makes each endpoint fail in turn and expects an error back.
 */
#include "health/api_adapters.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "base/clock.h"
#include "fakes/serviceapi/fake_serviceapi.h"
#include "health/checkin.h"
#include "health/features.h"

namespace zi::health {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const base::Time kStart(std::chrono::seconds(1700000000));

// One server serves all tests, so anything left from an earlier test would be counted in the next.
// Reset in SetUp prevents that.
class ApiAdaptersTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { fake_ = new fakes::FakeServiceApi(); }
  static void TearDownTestSuite() { delete fake_; }
  void SetUp() override {
    fake_->Reset();
    // The base URL ends in "/api", so the recorded paths start with "/api/v2/".
    client_ = api::NewClient("tok", fake_->HttpUrl() + "/api",
                             std::make_shared<net::Transport>(net::TransportConfig{}));
  }
  // The body is stored as a string inside the recorded request, so it has to be parsed a second
  // time.
  static nlohmann::json Body(const nlohmann::json& request) {
    return nlohmann::json::parse(request["body"].get<std::string>());
  }
  static fakes::FakeServiceApi* fake_;
  std::shared_ptr<api::Client> client_;
};
// A static member that is not inline needs this definition outside the class. It stays null until
// SetUpTestSuite runs.
fakes::FakeServiceApi* ApiAdaptersTest::fake_ = nullptr;

TEST_F(ApiAdaptersTest, CheckinFromTheTableArrivesWithEveryTask) {
  base::FakeClock clock(kStart);
  ApiClientSenders senders(*client_);
  checkin::Table table(clock);
  // The revision is the last word of the build text, so "abc123" is expected as sha below.
  table.Setup("zi-zadez-ovurevo", "1.2.3", "built by ci abc123", &senders);
  auto state = table.StartWithTimeout("getWaitCategories", 0s);
  state->Warn("slow server");

  // The task has not exited yet, so its status travels as "Warn" and not as "ExitedWarn".
  table.Send(42);

  auto requests = fake_->Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["method"], "POST");
  EXPECT_EQ(requests[0]["path"], "/api/v2/hosts/42/agents/zi-zadez-ovurevo/checkin");
  nlohmann::json body = Body(requests[0]);
  EXPECT_EQ(body["version"], "1.2.3");
  EXPECT_EQ(body["sha"], "abc123");
  EXPECT_EQ(body["ts"], 1700000000);
  EXPECT_EQ(body["pid"], static_cast<int64_t>(::getpid()));
  ASSERT_TRUE(body["tasks"].is_array());
  ASSERT_EQ(body["tasks"].size(), 1u);
  EXPECT_EQ(body["tasks"][0]["name"], "getWaitCategories");
  EXPECT_EQ(body["tasks"][0]["status"], "Warn");
  EXPECT_EQ(body["tasks"][0]["event"], "slow server");
}

TEST_F(ApiAdaptersTest, CheckinReplyCarriesTheStatusLine) {
  ApiClientSenders senders(*client_);
  auto reply = senders.CheckIn(42, "a", api::AgentStatus{.pid = 1});
  ASSERT_TRUE(reply.has_value()) << reply.error().message();
  // The code is also part of the status line, which reads "200 OK" and not just "OK".
  EXPECT_EQ(reply->status_code, 200);
  EXPECT_EQ(reply->status, "200 OK");
}

TEST_F(ApiAdaptersTest, FeaturesFromTheSenderArriveAsTheFullList) {
  base::FakeClock clock(kStart);
  ApiClientSenders senders(*client_);
  features::Table table(clock);
  auto db = table.Register("database", "Database connection");
  db->SetStateExtra(features::ServiceState::kTemporaryFailure,
                    features::ServiceStateSeverity::kWarn, "connection refused");
  db->SetAttribute("version", "16.0");
  table.Register("samples", "Query samples");
  // The sender publishes the table's whole list, so both features must be registered before the
  // ticks that trigger it.
  features::Table::Sender sender(table, "zi-zadez-ovurevo", 42, &senders);
  // The first publication is due 15 s after the start.
  for (int i = 1; i <= 20; ++i) {
    // The clock moves before each tick, so ticks arrive at 1 s to 20 s. That covers the one due at
    // 15 s but no second publication, hence the single request.
    clock.Advance(1s);
    sender.OnTick(clock.Now());
  }

  auto requests = fake_->Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  EXPECT_EQ(requests[0]["path"], "/api/v2/hosts/42/agents/zi-zadez-ovurevo/features");
  nlohmann::json body = Body(requests[0]);
  ASSERT_TRUE(body.is_array());
  ASSERT_EQ(body.size(), 2u);
  // Features are looked up by name so that the test does not depend on their order in the list.
  std::map<std::string, nlohmann::json> by_name;
  for (const auto& f : body) by_name[f["name"].get<std::string>()] = f;
  ASSERT_TRUE(by_name.contains("database"));
  EXPECT_EQ(by_name["database"]["description"], "Database connection");
  EXPECT_EQ(by_name["database"]["state"],
            std::string(features::StateText(features::ServiceState::kTemporaryFailure)));
  // The severity is sent as lowercase text, not as a number.
  EXPECT_EQ(by_name["database"]["severity"], "warn");
  EXPECT_EQ(by_name["database"]["extra"], "connection refused");
  EXPECT_EQ(by_name["database"]["attributes"]["version"], "16.0");
  ASSERT_TRUE(by_name.contains("samples"));
  EXPECT_FALSE(by_name["samples"].contains("attributes")) << "omitted when empty";
}

TEST_F(ApiAdaptersTest, StartupEventArrivesWithTheDefaultGroup) {
  base::FakeClock clock(kStart);
  ApiClientSenders senders(*client_);
  checkin::SendStartupEvent(&senders, 42, "zi-zadez-ovurevo", "1.2.3", clock);

  auto requests = fake_->Requests(1);
  ASSERT_EQ(requests.size(), 1u);
  // Events go to one common path, so the host is carried in the body and not in the URL as for
  // check-ins.
  EXPECT_EQ(requests[0]["path"], "/api/v2/events");
  nlohmann::json body = Body(requests[0]);
  EXPECT_EQ(body["host"], 42);
  EXPECT_EQ(body["type"], "Agent Startup");
  EXPECT_EQ(body["message"], "zi-zadez-ovurevo starting version 1.2.3");
  // SendStartupEvent is given no group; "system" is filled in on the way out.
  EXPECT_EQ(body["group"], "system");
  EXPECT_EQ(body["start"], 1700000000);
}

TEST_F(ApiAdaptersTest, EventGroupFilledInOnTheCallersRecord) {
  ApiClientSenders senders(*client_);
  // Create takes the event by reference and writes the default group into it, so the caller sees
  // the change. A group that is already set is kept.
  api::Event e{.type = "t"};
  ASSERT_TRUE(senders.Create(e).has_value());
  EXPECT_EQ(e.group, "system");
  api::Event kept{.type = "t", .group = "custom"};
  ASSERT_TRUE(senders.Create(kept).has_value());
  EXPECT_EQ(kept.group, "custom");
}

TEST_F(ApiAdaptersTest, AFailingStatusIsAnErrorForEverySender) {
  ApiClientSenders senders(*client_);
  struct Case {
    std::string name;
    std::string path;
    // The three calls have different result types, so each is reduced to an optional error, with
    // an empty one meaning success.
    std::function<std::optional<base::Error>()> call;
  };
  const Case cases[] = {
      {"checkin", "/api/v2/hosts/7/agents/a/checkin",
       [&]() -> std::optional<base::Error> {
         auto r = senders.CheckIn(7, "a", api::AgentStatus{});
         if (r) return std::nullopt;
         return r.error();
       }},
      {"features", "/api/v2/hosts/7/agents/a/features",
       [&]() -> std::optional<base::Error> {
         auto r = senders.PublishFeatures(7, "a", {api::AgentFeature{.name = "f"}});
         if (r) return std::nullopt;
         return r.error();
       }},
      {"event", "/api/v2/events",
       [&]() -> std::optional<base::Error> {
         api::Event e;
         // Create needs a named event because it may write to it.
         auto r = senders.Create(e);
         if (r) return std::nullopt;
         return r.error();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Reset drops the rule and the request of the previous row, so only the current path answers
    // 503 and the count below starts at zero.
    fake_->Reset();
    fake_->SetRules({{{"path", c.path}, {"status", 503}}});
    std::optional<base::Error> err = c.call();
    ASSERT_TRUE(err.has_value());
    // Only the start of the message is compared, because what follows "[sending " depends on the
    // request.
    EXPECT_THAT(err->message(), StartsWith("HTTP Status Code: 503 Service Unavailable [sending "));
    // A single request shows that a 503 is not retried.
    EXPECT_EQ(fake_->Requests(1).size(), 1u);
  }
}

}  // namespace
}  // namespace zi::health
