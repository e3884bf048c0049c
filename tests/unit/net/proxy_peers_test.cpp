// The transport and our SOCKS5 client against real peers we did not write:
// tinyproxy (HTTP proxy) and microsocks (SOCKS5 with user name and
// password), each started here on a free loopback port and stopped after.
#include <arpa/inet.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <thread>

#include "fakes/serviceapi/fake_serviceapi.h"
#include "net/http.h"

extern char** environ;

namespace zi::net {
namespace {

using namespace std::chrono_literals;

std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream ss;
  ss << f.rdbuf();
  return ss.str();
}

bool PortAccepts(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// A peer program listening on a loopback port. Peers cannot take port 0, so
// a free port is picked and the start retried if another process wins it.
class Peer {
 public:
  // `make_args` builds the command line for a port; output goes to `log`.
  Peer(const std::function<std::vector<std::string>(int port)>& make_args, const std::string& log)
      : log_(log) {
    for (int attempt = 0; attempt < 5 && pid_ < 0; attempt++) {
      int port = fakes::PickFreePort();
      auto args = make_args(port);
      std::vector<char*> argv;
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      posix_spawn_file_actions_t fa;
      posix_spawn_file_actions_init(&fa);
      posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      posix_spawn_file_actions_adddup2(&fa, 1, 2);
      pid_t pid = -1;
      int rc = posix_spawn(&pid, argv[0], &fa, nullptr, argv.data(), environ);
      posix_spawn_file_actions_destroy(&fa);
      if (rc != 0) continue;
      for (int i = 0; i < 100; i++) {
        if (PortAccepts(port)) {
          pid_ = pid;
          port_ = port;
          return;
        }
        int status = 0;
        if (::waitpid(pid, &status, WNOHANG) == pid) break;  // exited: port taken or bad config
        std::this_thread::sleep_for(20ms);
      }
      if (pid_ < 0) {
        ::kill(pid, SIGTERM);
        ::waitpid(pid, nullptr, 0);
      }
    }
  }
  ~Peer() {
    if (pid_ > 0) {
      ::kill(pid_, SIGTERM);
      ::waitpid(pid_, nullptr, 0);
    }
  }
  bool running() const { return pid_ > 0; }
  int port() const { return port_; }
  std::string Log() const { return ReadFile(log_); }

 private:
  std::string log_;
  pid_t pid_ = -1;
  int port_ = 0;
};

proxy::Getenv Env(std::map<std::string, std::string> vars) {
  return [vars](const char* name) -> std::optional<std::string> {
    auto it = vars.find(name);
    if (it == vars.end()) return std::nullopt;
    return it->second;
  };
}

std::string RecordedHeader(const nlohmann::json& req, std::string_view name) {
  for (const auto& h : req["headers"]) {
    if (strcasecmp(h[0].get<std::string>().c_str(), std::string(name).c_str()) == 0)
      return h[1].get<std::string>();
  }
  return "<none>";
}

class ProxyPeersTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ =
        std::filesystem::temp_directory_path() / ("zi-proxy-peers-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir_);
    fake_ = std::make_unique<fakes::FakeServiceApi>(fakes::FakeServiceApiOptions{.ca = &ca_});
  }
  void TearDown() override {
    fake_.reset();
    std::filesystem::remove_all(dir_);
  }

  std::unique_ptr<Peer> StartTinyproxy() {
    const std::string conf = (dir_ / "tinyproxy.conf").string();
    const std::string log = (dir_ / "tinyproxy.log").string();
    return std::make_unique<Peer>(
        [&](int port) {
          std::ofstream(conf) << "Port " << port
                              << "\nListen 127.0.0.1\nTimeout 30\nMaxClients 20\n"
                              << "Allow 127.0.0.1\nViaProxyName \"tinyproxy\"\nLogLevel Connect\n";
          return std::vector<std::string>{"/usr/bin/tinyproxy", "-d", "-c", conf};
        },
        log);
  }

  std::unique_ptr<Peer> StartMicrosocks(const std::string& user, const std::string& password) {
    return std::make_unique<Peer>(
        [&](int port) {
          return std::vector<std::string>{"/usr/bin/microsocks",
                                          "-i",
                                          "127.0.0.1",
                                          "-p",
                                          std::to_string(port),
                                          "-u",
                                          user,
                                          "-P",
                                          password};
        },
        (dir_ / "microsocks.log").string());
  }

  HttpResult Get(const TransportConfig& cfg, const std::string& url) {
    HttpClient client(std::make_shared<Transport>(cfg), 20s);
    return client.Do({"GET", url, {}, std::nullopt});
  }

  fakes::TestCA ca_;
  std::filesystem::path dir_;
  std::unique_ptr<fakes::FakeServiceApi> fake_;
};

TEST_F(ProxyPeersTest, HttpProxyCarriesHttpAndHttps) {
  auto tiny = StartTinyproxy();
  ASSERT_TRUE(tiny->running()) << tiny->Log();
  auto cfg = ProxyConfig("http://127.0.0.1:" + std::to_string(tiny->port()), Timeouts{}, Env({}));
  ASSERT_TRUE(cfg.has_value()) << cfg.error().message();
  cfg->roots_pem = ca_.ca_pem();

  auto plain = Get(*cfg, fake_->HttpUrl() + "/through");
  ASSERT_FALSE(plain.error) << plain.error->message();
  EXPECT_EQ(plain.response->status_code, 200);
  auto secure = Get(*cfg, fake_->HttpsUrl() + "/tunnel");
  ASSERT_FALSE(secure.error) << secure.error->message();

  auto reqs = fake_->Requests(2);
  ASSERT_EQ(reqs.size(), 2u);
  // tinyproxy marks what it forwards; a CONNECT tunnel carries TLS untouched.
  EXPECT_NE(RecordedHeader(reqs[0], "Via").find("tinyproxy"), std::string::npos);
  EXPECT_TRUE(reqs[1]["tls"].get<bool>());
  EXPECT_NE(tiny->Log().find("CONNECT"), std::string::npos) << tiny->Log();
}

TEST_F(ProxyPeersTest, Socks5WithCredentials) {
  auto socks = StartMicrosocks("agent", "s3cret");
  ASSERT_TRUE(socks->running()) << socks->Log();
  const std::string addr = "127.0.0.1:" + std::to_string(socks->port());

  auto good = ProxyConfig("socks5://agent:s3cret@" + addr, Timeouts{}, Env({}));
  ASSERT_TRUE(good.has_value());
  good->roots_pem = ca_.ca_pem();
  auto r = Get(*good, fake_->HttpsUrl() + "/via-socks");
  ASSERT_FALSE(r.error) << r.error->message();
  EXPECT_EQ(r.response->status_code, 200);
  std::string target = "127.0.0.1:" + std::to_string(fake_->https_port());
  EXPECT_NE(socks->Log().find("connected to " + target), std::string::npos) << socks->Log();

  auto bad = ProxyConfig("socks5://agent:wrong@" + addr, Timeouts{}, Env({}));
  ASSERT_TRUE(bad.has_value());
  const std::string url = fake_->HttpUrl() + "/refused";
  auto refused = Get(*bad, url);
  ASSERT_TRUE(refused.error);
  EXPECT_EQ(refused.error->message(),
            "Get \"" + url + "\": proxy: SOCKS5 proxy at " + addr + " rejected username/password");
  EXPECT_EQ(fake_->Requests().size(), 1u);
}

TEST_F(ProxyPeersTest, NoProxyHostGoesDirect) {
  auto socks = StartMicrosocks("agent", "pw");
  ASSERT_TRUE(socks->running()) << socks->Log();
  const std::string addr = "127.0.0.1:" + std::to_string(socks->port());
  auto cfg =
      ProxyConfig("auto", Timeouts{},
                  Env({{"ALL_PROXY", "socks5://agent:pw@" + addr}, {"NO_PROXY", "127.0.0.1"}}));
  ASSERT_TRUE(cfg.has_value());

  // 127.0.0.1 is exempt: dialed directly, the proxy never hears of it.
  auto direct = Get(*cfg, fake_->HttpUrl() + "/direct");
  ASSERT_FALSE(direct.error) << direct.error->message();
  EXPECT_EQ(socks->Log().find("connected to"), std::string::npos) << socks->Log();

  // The same service by name is not exempt: it goes through SOCKS5, which
  // resolves the name on its side.
  auto proxied = Get(*cfg, "http://localhost:" + std::to_string(fake_->http_port()) + "/proxied");
  ASSERT_FALSE(proxied.error) << proxied.error->message();
  EXPECT_NE(socks->Log().find("connected to localhost:" + std::to_string(fake_->http_port())),
            std::string::npos)
      << socks->Log();
  EXPECT_EQ(fake_->Requests(2).size(), 2u);
}

}  // namespace
}  // namespace zi::net
