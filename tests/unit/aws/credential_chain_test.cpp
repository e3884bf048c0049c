/*
 * Checks which AWS credentials are picked when several sources are available, how they are
 * fetched, cached and renewed, and what the errors say. A test builds an environment of variables
 * and files, loads a Config from it and then retrieves the credentials; loading settles the
 * source, while fetching mostly waits for the first retrieval. A scripted HTTP fake plays STS,
 * instance metadata and the container agent and records what it receives, so the tests can compare
 * the traffic as well as the result. Time is a fake clock that moves only when a test advances it,
 * which makes expiry exact. The script has to be set before the calls it answers, and setting it
 * again starts the issue lists and the record afresh.
 */
#include "aws/credential_chain.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/types.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <thread>

#include "aws/container_credentials.h"
#include "aws/process_credentials.h"
#include "aws/wire_services.h"
#include "aws_test_support.h"
#include "fakes/awsapi/fake_awsapi.h"

namespace zi::aws {
namespace {

using json = nlohmann::json;
using std::chrono::minutes;
using testing::FakeEnv;
using testing::QueryError;

// The secret and the token are derived from the key id, so a test can tell which issue it was
// given: ASIAWEB comes with token-of-ASIAWEB, and a mix of two issues would show.
json Issued(const std::string& akid, const std::string& expiration) {
  return {{"AccessKeyId", akid},
          {"SecretAccessKey", "secret-of-" + akid},
          {"SessionToken", "token-of-" + akid},
          {"Expiration", expiration}};
}

const std::string kRoleArn = "arn:aws:iam::123456789012:role/agent";
const std::string kJwt = "eyJhbGciOiJSUzI1NiJ9.payload.sig";
const std::string kContainerPath = "/v2/credentials/guid-1234";

// The credentials calls would be signed with.
base::Result<Credentials> Effective(const Config& cfg) {
  // The check comes first so that a Config without any source gives its own explanation instead of
  // empty keys. A provider takes precedence over the fixed keys, and this is the point where a
  // lazy source does its first fetch.
  if (auto usable = cfg.Check(); !usable) return std::unexpected(usable.error());
  if (cfg.Provider) return cfg.Provider->Retrieve();
  return cfg.Creds;
}

// Fixture for the chain: the fake and the clock are shared by the helpers, and each helper yields
// inputs in which all sources work unless the test takes some away.
class ChainTest : public ::testing::Test {
 protected:
  // Tests with a table call this again for each row. Entries of an issue list are handed out in
  // order, so the first metadata fetch gives ASIAIMDS1 and a refresh gives ASIAIMDS2; without the
  // reset, a later row would start with the second entry.
  void SetUp() override {
    fake.SetScript(
        {{"region", "eu-west-1"},
         {"web_identity",
          {{"token", kJwt},
           {"role_arn", kRoleArn},
           {"issue", {Issued("ASIAWEB", "2020-01-01T01:00:00Z")}}}},
         {"imds",
          {{"role", "agent-role"},
           {"region", "ap-southeast-2"},
           {"issue",
            {Issued("ASIAIMDS1", "2020-01-01T01:00:00Z"),
             Issued("ASIAIMDS2", "2020-01-01T02:00:00Z")}}}},
         {"container",
          {{"path", kContainerPath}, {"issue", {Issued("ASIACTR", "2020-01-01T01:00:00Z")}}}},
         {"rules", json::array()}});
  }

  // The chain with the container agent's address pointed at the fake.
  base::Result<Config> Chain(const std::map<std::string, std::string>& vars,
                             const std::map<std::string, std::string>& files) {
    // The relative container variable holds just a path, so its host has to be replaced through
    // ChainClients. STS and instance metadata need no such help, because their addresses come from
    // variables in AllVars.
    ChainClients clients;
    clients.container_host = fake.Url();
    return LoadConfigChain(FakeEnv(vars, files), clock, clients);
  }

  // Every source of the chain available; `drop` removes variables.
  std::map<std::string, std::string> AllVars(std::initializer_list<std::string> drop = {}) {
    // Dropping one variable is enough to switch a source off, even if its partner stays: without
    // AWS_ACCESS_KEY_ID the remaining secret is not used, and without AWS_ROLE_ARN the token file
    // is not used.
    std::map<std::string, std::string> vars = {
        {"HOME", "/home/u"},
        {"AWS_ACCESS_KEY_ID", "AKENV"},
        {"AWS_SECRET_ACCESS_KEY", "secret-env"},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"},
        {"AWS_ROLE_ARN", kRoleArn},
        {"AWS_ROLE_SESSION_NAME", "ops-session"},
        {"AWS_REGION", "eu-west-1"},
        {"AWS_ENDPOINT_URL_STS", fake.Url()},
        {"AWS_EC2_METADATA_SERVICE_ENDPOINT", fake.Url()},
        {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", kContainerPath}};
    // Erasing a name that is not in the map does nothing, so a misspelt name leaves its source in
    // place without a warning.
    for (const auto& d : drop) vars.erase(d);
    return vars;
  }
  std::map<std::string, std::string> Files(bool with_credentials_file = true) {
    // The token ends in a line feed, as files often do. It has to be trimmed before sending, since
    // the fake expects exactly kJwt.
    std::map<std::string, std::string> files = {{"/var/run/token", kJwt + "\n"}};
    if (with_credentials_file) {
      files["/home/u/.aws/credentials"] =
          "[default]\naws_access_key_id = AKFILE\naws_secret_access_key = sf\n";
    }
    return files;
  }

  // A session whose credentials come from web identity, with the fake
  // answering DescribeDBClusters with an empty result.
  base::Result<std::shared_ptr<Session>> OpenWebIdentitySession() {
    // This replaces the whole script of SetUp, so metadata and container answers are gone and web
    // identity is the source left to serve the session.
    fake.SetScript({{"region", "eu-west-1"},
                    {"web_identity",
                     {{"token", kJwt},
                      {"role_arn", kRoleArn},
                      {"issue", {Issued("ASIAWEB", "2020-01-01T01:00:00Z")}}}},
                    {"rules", json::array({{{"action", "DescribeDBClusters"},
                                            {"raw",
                                             "<DescribeDBClustersResponse>"
                                             "<DescribeDBClustersResult/>"
                                             "</DescribeDBClustersResponse>"}}})}});
    auto vars = AllVars({"AWS_ACCESS_KEY_ID"});
    // The general endpoint brings the RDS calls to the fake as well; AllVars covers STS alone.
    vars["AWS_ENDPOINT_URL"] = fake.Url();
    // The opener goes into a member and not a local, so that it is still there while the caller
    // uses the returned session.
    opener = std::make_unique<ChainSessionOpener>(FakeEnv(vars, Files()), EnvironmentHttpClient(),
                                                  clock);
    return opener->Open("");
  }

  // Members are destroyed in reverse order, so the opener goes before the clock it was built with
  // and before the server its sessions talk to. Keep it declared last.
  fakes::FakeAwsApi fake;
  base::FakeClock clock;
  std::unique_ptr<ChainSessionOpener> opener;  // kept: its sessions may use what it loaded
};

// Each row takes away the source that won the row before, so the winner is always picked while all
// weaker sources are still on offer. The recorded calls also prove that a weaker source was not
// even asked.
TEST_F(ChainTest, EnvironmentBeatsWebIdentityBeatsFilesBeatsContainerBeatsInstanceMetadata) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    bool credentials_file;
    std::string key_id;
    std::string token;
    std::string source;
    std::vector<std::string> fake_calls;  // what reached the fake, in order
  };
  const Case cases[] = {
      {"environment", AllVars(), true, "AKENV", "", "environment", {}},
      {"web identity",
       AllVars({"AWS_ACCESS_KEY_ID"}),
       true,
       "ASIAWEB",
       "token-of-ASIAWEB",
       "web identity",
       {"AssumeRoleWithWebIdentity"}},
      {"shared credentials file",
       AllVars({"AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN"}),
       true,
       "AKFILE",
       "",
       "/home/u/.aws/credentials",
       {}},
      {"container",
       AllVars({"AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN"}),
       false,
       "ASIACTR",
       "token-of-ASIACTR",
       "container credentials",
       {"GET " + kContainerPath}},
      {"instance metadata",
       AllVars({"AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN", "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}),
       false,
       "ASIAIMDS1",
       "token-of-ASIAIMDS1",
       "EC2 instance metadata",
       {"PUT /latest/api/token", "GET /latest/meta-data/iam/security-credentials/",
        "GET /latest/meta-data/iam/security-credentials/agent-role"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();  // fresh issue counters and no recorded calls
    // Loading and retrieving are separate steps, and the calls compared below are the sum of both.
    // AWS_REGION is set in all rows, so no metadata request for the region gets mixed in.
    auto cfg = Chain(c.vars, Files(c.credentials_file));
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto creds = Effective(*cfg);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    EXPECT_EQ(creds->AccessKeyId, c.key_id);
    EXPECT_EQ(creds->SessionToken, c.token);
    EXPECT_EQ(creds->Source, c.source);
    std::vector<std::string> calls;
    // Metadata and container requests are recorded with a path under a key of their own and are
    // written as method and path; what remains is an STS call, named by its action.
    for (const auto& r : fake.Requests()) {
      if (r.contains("imds")) {
        calls.push_back(r["method"].get<std::string>() + " " + r["imds"].get<std::string>());
      } else if (r.contains("container")) {
        calls.push_back(r["method"].get<std::string>() + " " + r["container"].get<std::string>());
      } else {
        calls.push_back(r["action"].get<std::string>());
      }
    }
    EXPECT_EQ(calls, c.fake_calls);
  }

  // Without the endpoint variable the provider would ask the real metadata address, so the test
  // only looks at the pointer. AWS_REGION stays set because loading would otherwise ask that
  // address for the region.
  auto none = LoadConfigChain(
      FakeEnv(AllVars({"AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN", "AWS_EC2_METADATA_SERVICE_ENDPOINT",
                       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}),
              Files(false)),
      clock);
  ASSERT_TRUE(none.has_value());
  EXPECT_NE(none->Provider, nullptr);  // the default metadata endpoint would be asked, so stop here
  auto disabled = LoadConfigChain(FakeEnv(
                                      [&] {
                                        auto v =
                                            AllVars({"AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN",
                                                     "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"});
                                        // Upper case on purpose: ContainerVars uses lower case,
                                        // and both have to switch the metadata source off.
                                        v["AWS_EC2_METADATA_DISABLED"] = "TRUE";
                                        return v;
                                      }(),
                                      Files(false)),
                                  clock);
  ASSERT_TRUE(disabled.has_value());
  // An environment with no source at all still loads; the complaint is kept in the Config and
  // comes out of Check, before any signing is tried.
  auto usable = disabled->Check();
  ASSERT_FALSE(usable.has_value());
  EXPECT_TRUE(usable.error().message().starts_with("no AWS credentials found"))
      << usable.error().message();
}

// Follows one session from the token file to signed RDS calls: STS trades the token for temporary
// keys, and these sign the calls that follow.
TEST_F(ChainTest, WebIdentityEndToEnd) {
  auto session = OpenWebIdentitySession();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  // Two calls are needed to show the caching: with one, a session that went to STS each time would
  // pass too.
  for (int i = 0; i < 2; ++i) {
    auto r = (*session)->RDS().DescribeDBClusters("cl");
    ASSERT_TRUE(r.has_value()) << r.error().message();
  }
  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 3u);  // one STS call: the credentials are cached
  EXPECT_EQ(calls[0]["action"], "AssumeRoleWithWebIdentity");
  // No AWS keys exist yet at this point. The web identity token in the request body is the proof
  // of identity, so this call goes out unsigned.
  EXPECT_FALSE(calls[0]["signed"].get<bool>());
  EXPECT_EQ(calls[0]["input"], (json{{"Action", "AssumeRoleWithWebIdentity"},
                                     {"Version", "2011-06-15"},
                                     {"RoleArn", kRoleArn},
                                     {"RoleSessionName", "ops-session"},
                                     {"WebIdentityToken", kJwt}}));
  for (int i = 1; i < 3; ++i) {
    // The script lists no fixed keys, so the fake can only be checking these signatures against
    // the secret it issued itself.
    EXPECT_TRUE(calls[i]["signature_ok"].get<bool>()) << calls[i].dump();
    // Temporary keys are valid only together with their session token, so each signed call has to
    // send it along.
    EXPECT_EQ(calls[i]["headers"]["x-amz-security-token"], "token-of-ASIAWEB");
  }
}

// One session used from several threads: one STS call, every call signed
// with the shared temporary credentials.
TEST_F(ChainTest, SessionSharedBetweenThreads) {
  // The session is opened once, before the threads start, so they compete for the first
  // credentials fetch and not for the opening.
  auto session = OpenWebIdentitySession();
  ASSERT_TRUE(session.has_value()) << session.error().message();
  std::atomic<int> good{0};
  std::vector<std::thread> threads;
  for (int i = 0; i < 4; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 3; ++j) {
        // Results are only counted in the threads and judged after the join; 4 threads with 3
        // calls each make 12.
        if ((*session)->RDS().DescribeDBClusters("cl")) ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(good.load(), 12);
  size_t sts = 0, signed_ok = 0;
  for (const auto& c : fake.Requests()) {
    if (c["action"] == "AssumeRoleWithWebIdentity") ++sts;
    // The unsigned STS call may lack this field, and reading a missing key of a const json is
    // undefined in nlohmann/json, so contains has to come first.
    if (c.contains("signature_ok") && c["signature_ok"].get<bool>()) ++signed_ok;
  }
  EXPECT_EQ(sts, 1u);
  EXPECT_EQ(signed_ok, 12u);
}

// Only the first row reaches STS and gets an error code from it. The other two fail while reading
// the token file, so their code stays empty and the message names the variable and the path.
TEST_F(ChainTest, WebIdentityErrorsNeverShowTheToken) {
  struct Case {
    const char* name;
    std::map<std::string, std::string> files;
    std::string code;
    std::string message;
  };
  const Case cases[] = {
      {"token not accepted",
       {{"/var/run/token", "some-other-jwt"}},
       "InvalidIdentityToken",
       "STS AssumeRoleWithWebIdentity: web identity credentials for role " + kRoleArn +
           ": HTTP 400: InvalidIdentityToken: the web identity token is not the expected one"},
      {"token file missing",
       {},
       "",
       "web identity credentials for role " + kRoleArn +
           ": cannot read AWS_WEB_IDENTITY_TOKEN_FILE /var/run/token"},
      {"token file empty",
       {{"/var/run/token", "\n"}},
       "",
       "web identity credentials for role " + kRoleArn +
           ": AWS_WEB_IDENTITY_TOKEN_FILE /var/run/token is empty"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Loading succeeds even if the token file is missing or empty, because it is read when
    // credentials are retrieved. This also lets a token that is replaced on disk be picked up by a
    // later fetch.
    auto cfg = LoadConfigChain(FakeEnv(AllVars({"AWS_ACCESS_KEY_ID"}), c.files), clock);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto r = Effective(*cfg);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().message(), c.message);
    EXPECT_EQ(r.error().code(), c.code);
    // The rejected token is some-other-jwt, so finding jwt in a message would mean that the token
    // had leaked into it.
    EXPECT_EQ(r.error().message().find("jwt"), std::string::npos);
  }
}

TEST_F(ChainTest, InstanceMetadataTokenFlowRegionAndRefresh) {
  // AWS_REGION is dropped too, so the region has to come from instance metadata. The script gives
  // ap-southeast-2 there and eu-west-1 for the services, so taking the wrong one would show.
  auto vars = AllVars({"AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN", "AWS_REGION",
                       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"});
  // Asking for the region is part of loading, so two requests have reached the fake before any
  // credentials are wanted.
  auto cfg = LoadConfigChain(FakeEnv(vars, Files(false)), clock);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  EXPECT_EQ(cfg->Region, "ap-southeast-2");

  auto first = Effective(*cfg);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->AccessKeyId, "ASIAIMDS1");
  EXPECT_EQ(first->SecretAccessKey, "secret-of-ASIAIMDS1");

  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 5u);  // region: token + GET; credentials: token + two GETs
  for (const auto& c : calls) {
    if (c["method"] == "PUT") {
      EXPECT_EQ(c["imds"], "/latest/api/token");
      // The token is asked for with a lifetime of 21600 seconds, that is six hours.
      EXPECT_EQ(c["headers"]["x-aws-ec2-metadata-token-ttl-seconds"], "21600");
    } else {
      // Each GET has to present a token from an earlier PUT; the fake notes in token_ok whether it
      // did.
      EXPECT_TRUE(c["token_ok"].get<bool>()) << c.dump();
    }
    // Metadata requests carry the metadata token and no AWS signature, since they are what
    // supplies the signing keys.
    EXPECT_FALSE(c["headers"].contains("authorization"));
  }

  // Valid until 01:00; refreshed from 00:55 on.
  struct Step {
    base::Duration advance;
    std::string key_id;
    size_t credential_fetches;
  };
  // The advances add up. At 00:54 the first keys are still cached. At 00:56 less than five minutes
  // remain, so ASIAIMDS2 is fetched, valid until 02:00. At 01:26 that one is still far from
  // expiry, so the count stays at 2.
  const Step steps[] = {
      {minutes(54), "ASIAIMDS1", 1}, {minutes(2), "ASIAIMDS2", 2}, {minutes(30), "ASIAIMDS2", 2}};
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    SCOPED_TRACE(FormatIso8601(clock.Now()));
    auto creds = Effective(*cfg);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    EXPECT_EQ(creds->AccessKeyId, s.key_id);
    size_t fetches = 0;
    for (const auto& c : fake.Requests()) {
      // Only the request for the role's keys is counted. The token PUT and the role listing belong
      // to the same fetch and would count it more than once.
      if (c["imds"] == "/latest/meta-data/iam/security-credentials/agent-role") ++fetches;
    }
    EXPECT_EQ(fetches, s.credential_fetches);
  }
}

TEST_F(ChainTest, InstanceMetadataUnreachableReadsAsNoCredentials) {
  fake.SetScript({{"rules", json::array()}});  // no metadata scripted: every path is 404
  auto cfg = LoadConfigChain(FakeEnv(AllVars({"AWS_ACCESS_KEY_ID", "AWS_ROLE_ARN",
                                              "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI"}),
                                     Files(false)),
                             clock);
  // A region is given, so loading asks the metadata service nothing; that it cannot help is
  // noticed by the first retrieval.
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto r = Effective(*cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().message(),
            "no AWS credentials found in the environment, web identity or shared files, nor from "
            "EC2 instance "
            "metadata at " +
                fake.Url() + ": metadata token: HTTP 404");
}

// Only container variables (and HOME without files): the container source
// answers.
std::map<std::string, std::string> ContainerVars(std::map<std::string, std::string> extra) {
  // These assignments overwrite what the caller passed under the same names. With metadata
  // disabled and the region fixed, a failing container source cannot fall through to instance
  // metadata, and no region request blurs the record.
  extra["HOME"] = "/home/u";
  extra["AWS_EC2_METADATA_DISABLED"] = "true";
  extra["AWS_REGION"] = "eu-west-1";
  return extra;
}

TEST_F(ChainTest, ContainerTokenFileIsReadAtEveryFetch) {
  fake.SetScript({{"container",
                   {{"path", kContainerPath},
                    {"issue",
                     {Issued("ASIACTR1", "2020-01-01T01:00:00Z"),
                      Issued("ASIACTR2", "2020-01-01T02:00:00Z")}}}}});
  // Shared with the reader below, so the test can change the file's content after the chain has
  // been built and has taken its copy of the environment.
  auto token = std::make_shared<std::string>("pod-token-1\n");
  // Both ways of giving the authorization token are present. The file has to win, and the value of
  // the other variable would show up in the header if it did not.
  Environment env =
      FakeEnv(ContainerVars({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", fake.Url() + kContainerPath},
                             {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/t/token"},
                             {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "ignored"}}));
  // This replaces the reader of FakeEnv completely, so any other path, shared files included,
  // reads as missing.
  env.read_file = [token](const std::string& path) -> std::optional<std::string> {
    if (path == "/t/token") return *token;
    return std::nullopt;
  };
  auto cfg = LoadConfigChain(env, clock);
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto first = Effective(*cfg);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->AccessKeyId, "ASIACTR1");
  EXPECT_EQ(first->SecretAccessKey, "secret-of-ASIACTR1");
  EXPECT_EQ(first->SessionToken, "token-of-ASIACTR1");
  *token = "pod-token-2";  // rotated
  // At 00:56 the first keys, valid until 01:00, are due for renewal, so the next retrieval makes a
  // new request and reads the token file again.
  clock.Advance(minutes(56));
  auto second = Effective(*cfg);
  ASSERT_TRUE(second.has_value()) << second.error().message();
  EXPECT_EQ(second->AccessKeyId, "ASIACTR2");
  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 2u);
  // The header carries the bare token with the line feed trimmed and no scheme word in front. The
  // second request shows the rotated value, which a token read once at loading would not.
  EXPECT_EQ(calls[0]["headers"]["authorization"], "pod-token-1");
  EXPECT_EQ(calls[1]["headers"]["authorization"], "pod-token-2");
}

// Each value that must not leak contains the word secret, so a single search of the message covers
// tokens, response bodies and partial keys in all rows.
TEST_F(ChainTest, ContainerFailuresNameTheSourceNeverTheSecrets) {
  const std::string relative = kContainerPath;
  struct Case {
    const char* name;
    json container;  // the fake's script
    std::map<std::string, std::string> vars;
    std::map<std::string, std::string> files;
    std::string message;  // after "container credentials (...): "
  };
  // A script that would succeed if the right authorization were sent, so rows using it fail
  // because of the token and nothing else.
  const json good = {{"path", kContainerPath},
                     {"authorization", "secret-auth"},
                     {"issue", {Issued("ASIACTR", "2020-01-01T01:00:00Z")}}};
  // The prefix stops at the colon because the port of the fake differs from run to run. The
  // message names the variable and the host.
  const std::string rel_prefix =
      "container credentials (AWS_CONTAINER_CREDENTIALS_RELATIVE_URI, host 127.0.0.1:";
  // The last two rows fail before a request can be made. A token with a line break would otherwise
  // end the header early and add one of its own, X-Injected in this example.
  const Case cases[] = {
      {"wrong token",
       good,
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", relative},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN", "secret-wrong"}},
       {},
       "HTTP 401: AccessDenied: bad authorization token"},
      {"server error",
       {{"path", kContainerPath}, {"status", 500}, {"raw", "secret-body"}},
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", relative}},
       {},
       "HTTP 500"},
      {"answer not JSON",
       {{"path", kContainerPath}, {"raw", "{\"AccessKeyId\": \"secret-partial"}},
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", relative}},
       {},
       "the answer is not a JSON object"},
      {"answer without keys",
       {{"path", kContainerPath}, {"raw", "{\"Token\": \"secret-token\"}"}},
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", relative}},
       {},
       "the answer lacks AccessKeyId or SecretAccessKey"},
      {"token file missing",
       good,
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", relative},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/t/token"}},
       {},
       "cannot read AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE /t/token"},
      {"token with a line break",
       good,
       {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", relative},
        {"AWS_CONTAINER_AUTHORIZATION_TOKEN_FILE", "/t/token"}},
       {{"/t/token", "secret-auth\r\nX-Injected: 1"}},
       "the authorization token contains a line break"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The script is replaced for each row, since most rows need the agent to misbehave in a
    // different way.
    fake.SetScript({{"container", c.container}});
    auto cfg = Chain(ContainerVars(c.vars), c.files);
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto r = Effective(*cfg);
    ASSERT_FALSE(r.has_value());
    const std::string& m = r.error().message();
    EXPECT_TRUE(m.starts_with(rel_prefix)) << m;
    // The closing parenthesis ties the text to the end of the source description, so whatever lies
    // between prefix and reason is just the port.
    EXPECT_TRUE(m.ends_with("): " + c.message)) << m;
    EXPECT_EQ(m.find("secret"), std::string::npos) << m;
    // The credentials path identifies the task's keys, so it is kept out of messages as well,
    // unlike the host.
    EXPECT_EQ(m.find(kContainerPath), std::string::npos) << m;
  }
}

// Only the address is judged here and nothing is sent, which is why the rows can name hosts that
// do not answer.
TEST_F(ChainTest, ContainerFullUriHosts) {
  struct Case {
    std::string uri;
    bool accepted;
  };
  // Over https any host is accepted. Over plain http only loopback hosts and the known agent
  // addresses are, and the match is exact: the IPv6 address ending in 24 is refused while the one
  // ending in 23 passes. Other schemes and text that is no URL are refused too.
  const Case cases[] = {
      {"http://127.0.0.1:8080/creds", true},
      {"http://127.1.2.3/creds", true},
      {"http://localhost/creds", true},
      {"http://[::1]:9/creds", true},
      {"http://169.254.170.2/v1/credentials", true},
      {"http://169.254.170.23/v1/credentials", true},
      {"http://[fd00:ec2::23]/v1/credentials", true},
      {"https://creds.example.com/role", true},
      {"http://creds.example.com/role", false},
      {"http://169.254.169.254/latest", false},
      {"http://10.0.0.1/creds", false},
      {"http://[fd00:ec2::24]/creds", false},
      {"ftp://127.0.0.1/creds", false},
      {"not a url", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.uri);
    auto ep = ContainerEndpointFromEnv(
        FakeEnv(ContainerVars({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", c.uri}})),
        kDefaultContainerHost);
    // The result has two layers: the outer one tells whether the setting was refused, the inner
    // one whether there is an endpoint at all. Both are looked at before the URL is read.
    ASSERT_EQ(ep.has_value(), c.accepted) << (ep ? "" : ep.error().message());
    if (c.accepted) {
      ASSERT_TRUE(ep->has_value());
      EXPECT_EQ((*ep)->Url, c.uri);
    }
  }
  // A refused address stops loading before anything is sent anywhere.
  auto cfg =
      Chain(ContainerVars({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/creds"}}), {});
  ASSERT_FALSE(cfg.has_value());
  EXPECT_EQ(cfg.error().message(),
            "AWS_CONTAINER_CREDENTIALS_FULL_URI host 10.0.0.1 is refused: plain http is accepted "
            "only for loopback hosts and the ECS/EKS container agent addresses; use https");
  EXPECT_TRUE(fake.Requests().empty());
  // The relative URI wins and goes to the agent's address, here the fake.
  auto both = ContainerEndpointFromEnv(
      FakeEnv(ContainerVars({{"AWS_CONTAINER_CREDENTIALS_FULL_URI", "http://10.0.0.1/creds"},
                             {"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", "v2/x"}})),
      kDefaultContainerHost);
  ASSERT_TRUE(both.has_value() && both->has_value());
  // The relative value has no leading slash and gets one when it is joined to the default host.
  // The full URI beside it would be refused on its own, but it is not used here, so it causes no
  // error.
  EXPECT_EQ((*both)->Url, "http://169.254.170.2/v2/x");
}

// A scratch directory for the programs' traces, removed afterwards.
class ScratchDir {
 public:
  ScratchDir() {
    // mkdtemp replaces the X characters in place, so it needs a writable array and not a string
    // literal.
    char tmpl[] = "/tmp/zi-credproc-XXXXXX";
    // A failure leaves the path empty. Tests assert that it is not, as they would otherwise write
    // into the root directory.
    path_ = mkdtemp(tmpl) != nullptr ? tmpl : "";
  }
  ~ScratchDir() {
    if (!path_.empty()) std::filesystem::remove_all(path_);
  }
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// The two raw strings join into one line of JSON without a single quote in it, so it can be put
// between single quotes in a shell command. Keep it that way when editing.
const std::string kProcessJson =
    R"({"Version": 1, "AccessKeyId": "AKPROC", "SecretAccessKey": "secret-proc", )"
    R"("SessionToken": "token-proc", "Expiration": "2020-01-01T01:00:00Z"})";

// Runs real shell commands, so it depends on the usual tools such as printf, cat, yes and head
// being installed.
TEST(CredentialProcess, OutputAndFailures) {
  struct Case {
    const char* name;
    std::string command;
    // One field serves both outcomes: a success yields the key id, which cannot equal an error
    // text, and a failure is compared with the start of its message, so a row with the wrong
    // outcome fails either way.
    std::string want;  // key id, or the error text
    ProcessLimits limits = {};
  };
  // A bad exit status counts even when the output was valid, and a missing program shows as the
  // shell's 127. With an empty standard input cat ends at once instead of waiting. The 100000
  // bytes of the noisy row exceed the limit of 65536. The last row closes its output and sleeps
  // on, so the end of the output is not enough: the program itself has to finish within the limit.
  const Case cases[] = {
      {"temporary credentials", "printf '%s' '" + kProcessJson + "'", "AKPROC"},
      {"through the shell: quoting, variables and pipes",
       R"(K=AKPIPE; printf '{"Version": 1, "AccessKeyId": "%s", "SecretAccessKey": "s"}' "$K" | cat)",
       "AKPIPE"},
      {"non-zero exit", "printf '%s' '" + kProcessJson + "'; exit 3", "exited with status 3"},
      {"not found", "/nonexistent/credential-helper --profile x", "exited with status 127"},
      {"killed", "kill -9 $$", "killed by signal 9"},
      {"not JSON", "echo secret-garbage", "output is not a JSON object"},
      {"standard input is empty", "cat", "output is not a JSON object"},
      {"wrong version",
       R"(echo '{"Version": 2, "AccessKeyId": "A", "SecretAccessKey": "secret-x"}')",
       "output lacks \"Version\": 1"},
      {"no secret", R"(echo '{"Version": 1, "AccessKeyId": "A"}')",
       "output lacks AccessKeyId or SecretAccessKey"},
      {"bad expiration",
       R"(echo '{"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "secret-x", )"
       R"("Expiration": "tomorrow"}')",
       "Expiration: "},
      {"too much output", "yes secret-spam | head -c 100000", "wrote more than 65536 bytes"},
      {"hangs", "sleep 600", "did not finish within 300 ms", {std::chrono::milliseconds(300)}},
      {"hangs after its output",
       "printf '%s' '" + kProcessJson + "'; exec >&-; sleep 600",
       "did not finish within 300 ms",
       {std::chrono::milliseconds(300)}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = RunCredentialProcess(c.command, c.limits);
    if (!r) {
      EXPECT_TRUE(r.error().message().starts_with(c.want)) << r.error().message();
      // The failing programs print values containing the word secret, so this shows that their
      // output is not quoted in the error.
      EXPECT_EQ(r.error().message().find("secret"), std::string::npos) << r.error().message();
      continue;
    }
    EXPECT_EQ(r->Creds.AccessKeyId, c.want);
  }
  // Called without limits, which also covers the default argument.
  auto full = RunCredentialProcess("printf '%s' '" + kProcessJson + "'");
  ASSERT_TRUE(full.has_value()) << full.error().message();
  EXPECT_EQ(full->Creds.SecretAccessKey, "secret-proc");
  EXPECT_EQ(full->Creds.SessionToken, "token-proc");
  ASSERT_TRUE(full->Expires.has_value());
  EXPECT_EQ(FormatIso8601(*full->Expires), "2020-01-01T01:00:00Z");
  auto lasting =
      RunCredentialProcess(R"(echo '{"Version": 1, "AccessKeyId": "A", "SecretAccessKey": "s"}')");
  ASSERT_TRUE(lasting.has_value()) << lasting.error().message();
  // Output without an Expiration is accepted and means lasting keys, so there is no time at which
  // they have to be renewed.
  EXPECT_FALSE(lasting->Expires.has_value());
}

// The time-out ends the program's whole process group, not only the shell.
TEST(CredentialProcess, TimeOutKillsTheProcessGroup) {
  // The scratch directory carries the process id from the shell to the test.
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  const std::string pid_file = dir.path() + "/pid";
  ProcessLimits limits;
  limits.timeout = std::chrono::milliseconds(300);
  // The sleep runs in the background and its id is on disk before the shell starts to wait, so
  // killing the shell alone would leave the sleep running for ten minutes.
  auto r = RunCredentialProcess("sleep 600 & echo $! > " + pid_file + "; wait", limits);
  ASSERT_FALSE(r.has_value());
  std::ifstream in(pid_file);
  pid_t pid = 0;
  ASSERT_TRUE(in >> pid);
  // SIGKILL is delivered asynchronously: wait (bounded) until the process
  // is gone or a zombie; one left out of the kill would sleep on.
  auto running = [&] {
    // On Linux the state letter follows the program name, which stands in parentheses, so a zombie
    // shows as ") Z". If the file cannot be read, the process is gone and counts as not running.
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    return std::getline(stat, line) && line.find(") Z") == std::string::npos;
  };
  // At most 1000 waits of 10 ms, about ten seconds, which is far less than the 600 seconds of the
  // sleep.
  for (int i = 0; i < 1000 && running(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_FALSE(running());
}

// The table settles where a profile's program ranks among the sources; the part after it counts
// how often the program is run.
TEST_F(ChainTest, CredentialProcessProfile) {
  ScratchDir dir;
  ASSERT_FALSE(dir.path().empty());
  // The program appends a line to this file on each run, so its length is the number of runs. That
  // line is redirected and does not mix with the JSON on standard output.
  const std::string runs = dir.path() + "/runs";
  // The keys profile names the command false, which would fail if it were run, so getting AKKEYS
  // proves that the profile's own keys were used without running it.
  const std::string config = "[profile tool]\ncredential_process = echo run >> " + runs +
                             "; printf '%s' '" + kProcessJson + "'\n" +
                             "[profile keys]\naws_access_key_id = AKKEYS\n"
                             "aws_secret_access_key = sk\ncredential_process = false\n"
                             "[profile broken]\ncredential_process = echo secret-oops; exit 2\n";
  struct Case {
    std::string profile;
    std::map<std::string, std::string> extra;
    std::string want;  // key id, or the error text
  };
  const Case cases[] = {
      {"tool", {}, "AKPROC"},
      {"keys", {}, "AKKEYS"},  // the profile's keys come first
      {"tool", {{"AWS_ACCESS_KEY_ID", "AKENV"}, {"AWS_SECRET_ACCESS_KEY", "se"}}, "AKENV"},
      // ahead of the container
      {"tool", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", kContainerPath}}, "AKPROC"},
      {"broken", {}, "credential_process of AWS profile \"broken\": exited with status 2"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile + " " + c.want);
    auto vars = ContainerVars(c.extra);
    vars["AWS_PROFILE"] = c.profile;
    vars["AWS_REGION"] = "eu-west-1";
    auto cfg = Chain(vars, {{"/home/u/.aws/config", config}});
    // The broken profile loads as well, since its program is run by the retrieval and not while
    // loading.
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto r = Effective(*cfg);
    EXPECT_EQ(r ? r->AccessKeyId : r.error().message(), c.want);
  }
  // The row with a container address was settled by the program, so the agent was not asked.
  EXPECT_TRUE(fake.Requests().empty());

  // Run once and cached until shortly before its expiry.
  std::filesystem::remove(runs);
  auto cfg = Chain(
      [&] {
        auto v = ContainerVars({});
        v["AWS_PROFILE"] = "tool";
        return v;
      }(),
      {{"/home/u/.aws/config", config}});
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  // Three retrievals at the same instant have to be served by one run.
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(cfg->Provider->Retrieve().has_value());
  // At 00:56 the output, which expires at 01:00, is due for renewal and the program runs a second
  // time.
  clock.Advance(minutes(56));
  auto again = cfg->Provider->Retrieve();
  ASSERT_TRUE(again.has_value()) << again.error().message();
  EXPECT_EQ(again->Source, "credential_process");
  std::ifstream in(runs);
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  // One line for the three early retrievals and one for the renewal.
  EXPECT_EQ(all, "run\nrun\n");
}

// The fake demands the external id ext-1 for this role but not for the second one, so profiles
// that are meant to succeed with it have to set external_id.
const std::string kR1 = "arn:aws:iam::123456789012:role/r1";
const std::string kR2 = "arn:aws:iam::210987654321:role/r2";

// The credentials file uses bare section names, while the config file below writes the word
// profile in front of all but the default. The entry named self supplies keys for a role that is
// defined under the same name there.
const std::string kRoleCredentials =
    "[base]\naws_access_key_id = AKBASE\naws_secret_access_key = secret-base\n"
    "[self]\naws_access_key_id = AKSELF\naws_secret_access_key = secret-self\n";

// The profiles up to proc describe working setups; those from loop-a on are each wrong in one way,
// apart from the empty profile, which is there to be pointed at. The text is put together from
// constants defined above it, and that order matters because globals of one source file are
// initialised from top to bottom.
const std::string kRoleConfig =
    "[default]\nrole_arn = " + kR1 + "\nsource_profile = base\nexternal_id = ext-1\n" +
    "[profile ops]\nrole_arn = " + kR1 +
    "\nsource_profile = base\nrole_session_name = ops-session\n"
    "external_id = ext-1\nduration_seconds = 1800\n" +
    "[profile chained]\nrole_arn = " + kR2 + "\nsource_profile = ops\n" +
    "[profile self]\nrole_arn = " + kR1 + "\nsource_profile = self\nexternal_id = ext-1\n" +
    "[profile from-env]\nrole_arn = " + kR1 +
    "\ncredential_source = Environment\nexternal_id = ext-1\n" +
    "[profile from-container]\nrole_arn = " + kR1 +
    "\ncredential_source = EcsContainer\nexternal_id = ext-1\n" +
    "[profile from-imds]\nrole_arn = " + kR1 +
    "\ncredential_source = Ec2InstanceMetadata\nexternal_id = ext-1\n" +
    "[profile from-process]\nrole_arn = " + kR1 + "\nsource_profile = proc\nexternal_id = ext-1\n" +
    "[profile proc]\ncredential_process = printf '%s' '" + kProcessJson + "'\n" +
    "[profile loop-a]\nrole_arn = " + kR1 + "\nsource_profile = loop-b\n" +
    "[profile loop-b]\nrole_arn = " + kR2 + "\nsource_profile = loop-a\n" +
    "[profile selfish]\nrole_arn = " + kR1 + "\nsource_profile = selfish\n" +
    "[profile both]\nrole_arn = " + kR1 +
    "\nsource_profile = base\ncredential_source = Environment\n" +
    "[profile neither]\nrole_arn = " + kR1 + "\n" + "[profile short]\nrole_arn = " + kR1 +
    "\nsource_profile = base\nduration_seconds = 60\n" + "[profile lost]\nrole_arn = " + kR1 +
    "\nsource_profile = nope\n" + "[profile empty-source]\nrole_arn = " + kR1 +
    "\nsource_profile = empty\n" + "[profile empty]\nregion = eu-west-1\n" +
    "[profile lambda]\nrole_arn = " + kR1 + "\ncredential_source = Lambda\n" +
    "[profile no-env]\nrole_arn = " + kR1 + "\ncredential_source = Environment\n";

// Adds role assumption to the chain fixture. The source keys are known to the fake here, so it can
// verify who signed each AssumeRole call.
class AssumeRoleTest : public ChainTest {
 protected:
  // Replaces the base version without calling it, because setting a script drops the earlier one.
  // The first role has two issues for the refresh test. AKPROC is listed with a token, matching
  // the session token that the program prints.
  void SetUp() override {
    fake.SetScript(
        {{"region", "eu-west-1"},
         {"credentials",
          {{"AKBASE", {{"secret", "secret-base"}}},
           {"AKSELF", {{"secret", "secret-self"}}},
           {"AKENV", {{"secret", "secret-env"}}},
           {"AKPROC", {{"secret", "secret-proc"}, {"token", "token-proc"}}}}},
         {"assume_role",
          {{kR1,
            {{"external_id", "ext-1"},
             {"issue",
              {Issued("ASIAR1", "2020-01-01T01:00:00Z"),
               Issued("ASIAR1B", "2020-01-01T02:00:00Z")}}}},
           {kR2, {{"issue", {Issued("ASIAR2", "2020-01-01T01:00:00Z")}}}}}},
         {"web_identity",
          {{"token", kJwt},
           {"role_arn", kRoleArn},
           {"issue", {Issued("ASIAWEB", "2020-01-01T01:00:00Z")}}}},
         {"imds",
          {{"role", "agent-role"}, {"issue", {Issued("ASIAIMDS1", "2020-01-01T01:00:00Z")}}}},
         {"container",
          {{"path", kContainerPath}, {"issue", {Issued("ASIACTR", "2020-01-01T01:00:00Z")}}}}});
  }

  std::map<std::string, std::string> RoleVars(const std::string& profile,
                                              std::map<std::string, std::string> extra = {}) {
    // Like ContainerVars, this overwrites the caller's values. The STS and metadata addresses
    // always point at the fake, so a profile with either source stays off the network.
    extra["HOME"] = "/home/u";
    extra["AWS_REGION"] = "eu-west-1";
    extra["AWS_ENDPOINT_URL_STS"] = fake.Url();
    extra["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = fake.Url();
    // An empty name leaves AWS_PROFILE unset instead of setting it to nothing. The default profile
    // then applies, and it ranks lower than one that was asked for by name.
    if (!profile.empty()) extra["AWS_PROFILE"] = profile;
    return extra;
  }
  base::Result<Config> RoleChain(const std::map<std::string, std::string>& vars) {
    // No web identity token file is offered here; a test that needs one builds its own set of
    // files.
    return Chain(vars, {{"/home/u/.aws/credentials", kRoleCredentials},
                        {"/home/u/.aws/config", kRoleConfig}});
  }

  // "<signing key> <role arn>" of every AssumeRole call, in order.
  std::vector<std::string> StsCalls() {
    std::vector<std::string> out;
    for (const auto& r : fake.Requests()) {
      // Metadata, container and web identity requests are skipped, so the result lists only who
      // assumed which role.
      if (r.value("action", "") != "AssumeRole") continue;
      EXPECT_TRUE(r["signature_ok"].get<bool>()) << r.dump();
      const std::string auth = r["headers"].value("authorization", "");
      // The 11 is the length of "Credential=". In a header with Credential=AKBASE/ followed by
      // date and region, the text up to the first slash is AKBASE, which is the key that signed
      // the call.
      const size_t a = auth.find("Credential=") + 11;
      out.push_back(auth.substr(a, auth.find('/', a) - a) + " " +
                    r["input"]["RoleArn"].get<std::string>());
    }
    return out;
  }
};

// Each row checks two things: the keys that come out in the end, and the signing key of each
// AssumeRole call on the way there, which tells which source was used.
TEST_F(AssumeRoleTest, SourcesChainsAndPrecedence) {
  const std::map<std::string, std::string> env_keys = {{"AWS_ACCESS_KEY_ID", "AKENV"},
                                                       {"AWS_SECRET_ACCESS_KEY", "secret-env"}};
  const std::map<std::string, std::string> web = {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"},
                                                  {"AWS_ROLE_ARN", kRoleArn}};
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string key_id;
    std::vector<std::string> sts;
  };
  // In the chained row AKBASE signs for the first role, and the ASIAR1 keys gained from it sign
  // for the second. The web identity rows show the ranking: a profile chosen by name wins over it,
  // the default profile's role loses to it. The last two rows expect no AssumeRole call at all.
  const Case cases[] = {
      {"source profile", RoleVars("ops"), "ASIAR1", {"AKBASE " + kR1}},
      {"chained roles", RoleVars("chained"), "ASIAR2", {"AKBASE " + kR1, "ASIAR1 " + kR2}},
      {"source profile is itself", RoleVars("self"), "ASIAR1", {"AKSELF " + kR1}},
      {"credential_process source", RoleVars("from-process"), "ASIAR1", {"AKPROC " + kR1}},
      {"environment source", RoleVars("from-env", env_keys), "ASIAR1", {"AKENV " + kR1}},
      {"container source",
       RoleVars("from-container", {{"AWS_CONTAINER_CREDENTIALS_RELATIVE_URI", kContainerPath}}),
       "ASIAR1",
       {"ASIACTR " + kR1}},
      {"instance metadata source", RoleVars("from-imds"), "ASIAR1", {"ASIAIMDS1 " + kR1}},
      {"named role beats web identity", RoleVars("ops", web), "ASIAR1", {"AKBASE " + kR1}},
      {"default profile's role", RoleVars(""), "ASIAR1", {"AKBASE " + kR1}},
      {"environment beats the default profile's role", RoleVars("", env_keys), "AKENV", {}},
      {"web identity beats the default profile's role", RoleVars("", web), "ASIAWEB", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Without this reset the second row using the first role would be issued ASIAR1B instead of
    // ASIAR1.
    SetUp();
    auto files = std::map<std::string, std::string>{{"/var/run/token", kJwt}};
    // RoleChain cannot be used here, as the web identity rows also need the token file.
    auto cfg = Chain(c.vars, {{"/home/u/.aws/credentials", kRoleCredentials},
                              {"/home/u/.aws/config", kRoleConfig},
                              {"/var/run/token", kJwt}});
    ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
    auto creds = Effective(*cfg);
    ASSERT_TRUE(creds.has_value()) << creds.error().message();
    EXPECT_EQ(creds->AccessKeyId, c.key_id);
    EXPECT_EQ(StsCalls(), c.sts);
  }
}

// Checks the exact parameters of the call and then the renewal, with the profile that sets all the
// optional values.
TEST_F(AssumeRoleTest, CallParametersAndRefresh) {
  auto cfg = RoleChain(RoleVars("ops"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto first = Effective(*cfg);
  ASSERT_TRUE(first.has_value()) << first.error().message();
  EXPECT_EQ(first->AccessKeyId, "ASIAR1");
  EXPECT_EQ(first->SessionToken, "token-of-ASIAR1");
  EXPECT_EQ(first->Source, "assume role");
  json calls = fake.Requests();
  ASSERT_EQ(calls.size(), 1u);
  // The whole input is compared, so an additional parameter would fail as well. The duration is a
  // string because the query protocol sends form fields.
  EXPECT_EQ(calls[0]["input"], (json{{"Action", "AssumeRole"},
                                     {"Version", "2011-06-15"},
                                     {"RoleArn", kR1},
                                     {"RoleSessionName", "ops-session"},
                                     {"ExternalId", "ext-1"},
                                     {"DurationSeconds", "1800"}}));
  // Valid until 01:00; refreshed from 00:55 on, once.
  clock.Advance(minutes(54));
  EXPECT_EQ(Effective(*cfg)->AccessKeyId, "ASIAR1");
  clock.Advance(minutes(2));
  // The clock stands at 00:56, inside the last five minutes of the first issue. The second issue
  // lasts until 02:00, so the repeated retrieval below is served from the cache.
  EXPECT_EQ(Effective(*cfg)->AccessKeyId, "ASIAR1B");
  EXPECT_EQ(Effective(*cfg)->AccessKeyId, "ASIAR1B");
  // Both calls are signed with the source profile's key; the expiring role keys are not used to
  // renew themselves.
  EXPECT_EQ(StsCalls(), (std::vector<std::string>{"AKBASE " + kR1, "AKBASE " + kR1}));

  // A generated session name when the profile has none.
  SetUp();
  auto dflt = RoleChain(RoleVars(""));
  ASSERT_TRUE(dflt.has_value()) << dflt.error().message();
  ASSERT_TRUE(Effective(*dflt).has_value());
  ASSERT_EQ(fake.Requests().size(), 1u);
  // Only the start of the generated name can be compared, since the rest is made at run time. The
  // default profile has no role_session_name, so this path is taken.
  EXPECT_TRUE(fake.Requests()[0]["input"]["RoleSessionName"].get<std::string>().starts_with(
      "zi-zadez-ovurevo-"));
}

// These mistakes can be seen in the files and variables alone, so they fail the loading, before
// any credentials are asked for.
TEST_F(AssumeRoleTest, ProfileErrors) {
  struct Case {
    std::string profile;
    std::string message;
  };
  // A loop is reported as the path walked until a name comes up again. The selfish profile differs
  // from the working one named self by having no keys to start from. The duration 60 lies below
  // the minimum of 900. The last two rows have valid profiles, but the variables they rely on are
  // missing.
  const Case cases[] = {
      {"loop-a", "AWS profile loop: loop-a -> loop-b -> loop-a"},
      {"selfish", "AWS profile loop: selfish -> selfish"},
      {"both", "AWS profile \"both\" has both source_profile and credential_source"},
      {"neither", "AWS profile \"neither\": role_arn needs source_profile or credential_source"},
      {"short",
       "AWS profile \"short\": duration_seconds \"60\" is not a number of seconds from 900 to "
       "43200"},
      {"lost", "source_profile \"nope\" of AWS profile \"lost\" not found"},
      {"empty-source",
       "AWS profile \"empty\" (source_profile of \"empty-source\") has no credentials"},
      {"lambda",
       "AWS profile \"lambda\": unknown credential_source \"Lambda\" (Environment, "
       "Ec2InstanceMetadata or EcsContainer)"},
      {"no-env",
       "AWS profile \"no-env\": credential_source Environment, but AWS_ACCESS_KEY_ID and "
       "AWS_SECRET_ACCESS_KEY are not set"},
      {"from-container",
       "AWS profile \"from-container\": credential_source EcsContainer, but neither "
       "AWS_CONTAINER_CREDENTIALS_RELATIVE_URI nor AWS_CONTAINER_CREDENTIALS_FULL_URI is set"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.profile);
    auto cfg = RoleChain(RoleVars(c.profile));
    ASSERT_FALSE(cfg.has_value());
    EXPECT_EQ(cfg.error().message(), c.message);
  }
  EXPECT_TRUE(fake.Requests().empty());
}

TEST_F(AssumeRoleTest, StsRefusalNamesTheRoleNotTheSecrets) {
  // Instead of the assume_role section, a rule answers the call with an error, so the signed
  // request arrives and is refused.
  fake.SetScript({{"region", "eu-west-1"},
                  {"credentials", {{"AKBASE", {{"secret", "secret-base"}}}}},
                  {"rules", json::array({QueryError("AssumeRole", 403, "AccessDenied",
                                                    "User is not authorized")})}});
  auto cfg = RoleChain(RoleVars("ops"));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  auto r = Effective(*cfg);
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().message().starts_with("assume role " + kR1 +
                                              ": STS AssumeRole: AccessDenied: User is not "
                                              "authorized (HTTP 403"))
      << r.error().message();
  EXPECT_EQ(r.error().code(), "AccessDenied");
  EXPECT_EQ(r.error().message().find("secret"), std::string::npos);
  // The source's failure comes through under the role's name.
  auto failing = Chain(RoleVars("from-process"),
                       {{"/home/u/.aws/config", "[profile from-process]\nrole_arn = " + kR1 +
                                                    "\nsource_profile = proc\n[profile proc]\n"
                                                    "credential_process = exit 4\n"}});
  // Loading passes: the command is only noted down and is run when the role needs its source keys.
  ASSERT_TRUE(failing.has_value()) << failing.error().message();
  auto f = Effective(*failing);
  ASSERT_FALSE(f.has_value());
  // The message reads from the outside in: the role that was wanted, the call that needed signing
  // and the source that failed to supply the keys.
  EXPECT_EQ(f.error().message(), "assume role " + kR1 +
                                     ": STS AssumeRole: credential_process of AWS profile "
                                     "\"proc\": exited with status 4");
}

// Drives the provider with prepared answers to show what a failed refresh does before and after
// the old keys expire.
TEST(CachingProvider, KeepsValidCredentialsWhenARefreshFails) {
  base::FakeClock clock;
  const base::Time t0 = clock.Now();
  std::vector<base::Result<TemporaryCredentials>> answers = {
      TemporaryCredentials{{"A1", "s", "t", ""}, t0 + minutes(60)},
      base::Fail("sts down", base::ErrorKind::kServer),
      base::Fail("sts still down", base::ErrorKind::kServer),
      TemporaryCredentials{{"A2", "s", "t", ""}, std::nullopt},
  };
  size_t fetches = 0;
  // The fetch function takes the next answer on each call. Using at means that a fetch beyond the
  // list throws instead of reading past the end.
  CachingProvider p([&]() { return answers.at(fetches++); }, clock, "test");
  struct Step {
    base::Duration advance;
    std::string want;  // key id, or the error text
    size_t fetches;
  };
  // The advances add up to 0, 54, 57 and 61 minutes, with the first keys valid until 60. At 57 a
  // refresh is due and fails, but the old keys still work and are returned. At 61 they have
  // expired, so the error comes through. The failure is not remembered: the next retrieval at the
  // same time tries again and gets A2, which is kept from then on for lack of an expiry.
  const Step steps[] = {
      {minutes(0), "A1", 1},              // first fetch
      {minutes(54), "A1", 1},             // cached
      {minutes(3), "A1", 2},              // refresh fails, still valid
      {minutes(4), "sts still down", 3},  // expired and refresh fails
      {minutes(0), "A2", 4},              // never expires
      {minutes(10000), "A2", 4},
  };
  for (const auto& s : steps) {
    clock.Advance(s.advance);
    auto r = p.Retrieve();
    EXPECT_EQ(r ? r->AccessKeyId : r.error().message(), s.want);
    EXPECT_EQ(fetches, s.fetches);
    if (r) {
      // The answers leave their source empty, so this name must have been filled in by the
      // provider.
      EXPECT_EQ(r->Source, "test");
    }
  }
}

// All threads start with an empty cache, which is the moment when several fetches could happen at
// once.
TEST(CachingProvider, ConcurrentCallersShareOneFetch) {
  base::FakeClock clock;
  std::atomic<int> fetches{0};
  CachingProvider p(
      [&]() -> base::Result<TemporaryCredentials> {
        // The counter is atomic because the fetch runs on whichever thread gets there first.
        ++fetches;
        // The clock is not advanced in this test, so the keys stay an hour from expiry and there
        // is no reason for a second fetch.
        return TemporaryCredentials{{"A1", "s", "t", ""}, clock.Now() + minutes(60)};
      },
      clock, "test");
  std::vector<std::thread> threads;
  std::atomic<int> good{0};
  for (int i = 0; i < 8; ++i) {
    threads.emplace_back([&] {
      for (int j = 0; j < 50; ++j) {
        auto r = p.Retrieve();
        // Each thread also checks the value, so a caller that was let through before the shared
        // fetch had finished would be missed in the total.
        if (r && r->AccessKeyId == "A1") ++good;
      }
    });
  }
  for (auto& t : threads) t.join();
  EXPECT_EQ(fetches.load(), 1);
  // 8 threads with 50 retrievals each give 400 good results from that single fetch.
  EXPECT_EQ(good.load(), 400);
}

}  // namespace
}  // namespace zi::aws
