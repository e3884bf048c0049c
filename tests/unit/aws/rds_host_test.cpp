#include "aws/rds_host.h"

#include <arpa/inet.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <map>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "aws/credentials.h"
#include "log/log.h"

namespace zi::aws::host {
namespace {

using ::testing::HasSubstr;

// A DNS zone in memory: name -> canonical name or failure. Names absent from
// the zone have no CNAME (the resolver reports them as their own canonical
// name, fully qualified, as system resolvers do).
struct FakeDNS {
  std::map<std::string, std::string> cnames;
  std::map<std::string, ResolveError> failures;
  // Names in the order asked, repeats included, so a test can tell how far a walk went and whether
  // it asked at all.
  std::vector<std::string> queries;

  // The returned callback holds a pointer to this object, so the FakeDNS has to outlive it. A name
  // is recorded before it is looked up, which makes failing queries count as well, and a failure
  // wins over an alias for the same name.
  CNAMEResolver Resolver() {
    return [this](const std::string& name) -> std::expected<std::string, ResolveError> {
      queries.push_back(name);
      if (auto f = failures.find(name); f != failures.end()) return std::unexpected(f->second);
      if (auto c = cnames.find(name); c != cnames.end()) return c->second;
      return name + ".";
    };
  }
};

TEST(HostInDomainTest, FollowsAliasesToTheDomain) {
  struct Case {
    std::string name;
    std::string host;
    std::map<std::string, std::string> cnames;
    std::string want;
    std::vector<std::string> want_queries;
  };
  // Two names pointing at each other. The walk asks for a.example, then b.example, and ends when
  // it is led back to a name it has already asked for, well before the hop limit.
  std::map<std::string, std::string> loop{{"a.example", "b.example."}, {"b.example", "a.example."}};
  std::map<std::string, std::string> long_chain;
  // Builds n0 to n39, each an alias of the next number; n40 then points at a real endpoint.
  // Reaching it takes 41 lookups, so an empty answer shows that the hop limit cut the walk short.
  // Raising kMaxCNAMEHops to that length would require a longer chain here.
  for (int i = 0; i < 40; ++i) {
    long_chain["n" + std::to_string(i) + ".example"] = "n" + std::to_string(i + 1) + ".example.";
  }
  long_chain["n40.example"] = "db1.x.us-east-1.rds.amazonaws.com.";
  // The domain test comes before the lookup: a host already inside the domain causes no query, and
  // db3 is accepted although it has an alias of its own. The bare domain lacks a prefix, so it is
  // looked up like a foreign name and ends with an empty result. Names are asked for without their
  // trailing dot, whether the dot came from the caller or from the resolver's answer.
  const Case cases[] = {
      {"endpoint", "db1.abc123.us-east-1.rds.amazonaws.com", {}, "db1.abc123.us-east-1", {}},
      {"endpoint with trailing dot",
       "db1.abc123.us-east-1.rds.amazonaws.com.",
       {},
       "db1.abc123.us-east-1",
       {}},
      {"cluster endpoint",
       "c1.cluster-abc.eu-west-1.rds.amazonaws.com",
       {},
       "c1.cluster-abc.eu-west-1",
       {}},
      {"one alias",
       "sql.corp.example",
       {{"sql.corp.example", "db1.abc.eu-west-1.rds.amazonaws.com."}},
       "db1.abc.eu-west-1",
       {"sql.corp.example"}},
      {"alias chain, host with trailing dot",
       "sql.corp.example.",
       {{"sql.corp.example", "mid.corp.example."},
        {"mid.corp.example", "db2.abc.us-west-2.rds.amazonaws.com."}},
       "db2.abc.us-west-2",
       {"sql.corp.example", "mid.corp.example"}},
      {"alias of an endpoint that is itself an alias",
       "sql.corp.example",
       {{"sql.corp.example", "db3.abc.us-east-1.rds.amazonaws.com."},
        {"db3.abc.us-east-1.rds.amazonaws.com", "ec2-1-2-3-4.compute-1.amazonaws.com."}},
       "db3.abc.us-east-1",
       {"sql.corp.example"}},
      {"self-referencing name", "plain.example", {}, "", {"plain.example"}},
      {"alias ending at a name outside the domain",
       "sql.corp.example",
       {{"sql.corp.example", "other.example."}},
       "",
       {"sql.corp.example", "other.example"}},
      {"alias loop", "a.example", loop, "", {"a.example", "b.example"}},
      {"the bare domain is not in the domain", "rds.amazonaws.com", {}, "", {"rds.amazonaws.com"}},
      {"similar domain",
       "db1.abc.us-east-1.xrds.amazonaws.com",
       {},
       "",
       {"db1.abc.us-east-1.xrds.amazonaws.com"}},
      {"empty host", "", {}, "", {}},
      // Addresses and local names have no CNAME records worth asking DNS for.
      {"IPv4 address", "127.0.0.1", {}, "", {}},
      {"IPv6 address", "::1", {}, "", {}},
      {"bracketed IPv6 address", "[::1]", {}, "", {}},
      {"localhost", "localhost", {}, "", {}},
      {"name under localhost", "db.localhost.", {}, "", {}},
      {"upper-case localhost", "LocalHost", {}, "", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new zone for each case, so the recorded queries start empty.
    FakeDNS dns{.cnames = c.cnames};
    EXPECT_EQ(HostInDomain(kDefaultRDSDomain, c.host, dns.Resolver()), c.want);
    EXPECT_EQ(dns.queries, c.want_queries);
  }

  SCOPED_TRACE("chain longer than the hop limit");
  FakeDNS dns{.cnames = long_chain};
  EXPECT_EQ(HostInDomain(kDefaultRDSDomain, "n0.example", dns.Resolver()), "");
  // The number of lookups must equal the limit exactly; an empty result alone would also fit a
  // walk that gave up too early.
  EXPECT_EQ(dns.queries.size(), static_cast<size_t>(kMaxCNAMEHops));
}

// A failed lookup yields an empty result, and the log gets a line just when WarnOnResolveError
// says so. As the case names show, the two flags in ResolveError tell whether it is a DNS error
// and whether it is temporary. A permanent DNS error stays quiet, since it is the ordinary answer
// for a host without such a name.
TEST(HostInDomainTest, ResolutionFailuresEndTheWalkAndWarnOnlyWhenUseful) {
  struct Case {
    std::string name;
    ResolveError err;
    bool warn;
  };
  // The first and last cases share the text "no such host" but differ in the first flag, and only
  // the last warns. The verdict therefore cannot rest on the message text alone.
  const Case cases[] = {
      {"no such host", {"no such host", true, false}, false},
      {"invalid domain name", {"invalid domain name", true, false}, false},
      {"permanent dnsquery failure", {"dnsquery: DNS name does not exist.", true, false}, false},
      {"temporary dnsquery failure", {"dnsquery: timeout", true, true}, true},
      {"server misbehaving", {"server misbehaving", true, true}, true},
      {"not a DNS error", {"no such host", false, false}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(WarnOnResolveError(c.err), c.warn);
    // The failure sits on the second name, so the walk has already made one good hop. This shows
    // that a later failure discards the progress made and does not return the last name reached.
    FakeDNS dns{.cnames = {{"sql.corp.example", "mid.corp.example."}},
                .failures = {{"mid.corp.example", c.err}}};
    // Has to exist before HostInDomain runs, or the warning would be logged before anything
    // captures it.
    log::ScopedCapture capture;
    EXPECT_EQ(HostInDomain(kDefaultRDSDomain, "sql.corp.example", dns.Resolver()), "");
    EXPECT_EQ(dns.queries, (std::vector<std::string>{"sql.corp.example", "mid.corp.example"}));
    auto lines = capture.Lines();
    if (c.warn) {
      ASSERT_EQ(lines.size(), 1u);
      // The warning names mid.corp.example, the name whose lookup failed, and not the host the
      // caller passed in.
      EXPECT_THAT(lines[0],
                  HasSubstr("error resolving CNAME: lookup mid.corp.example: " + c.err.text));
    } else {
      EXPECT_TRUE(lines.empty()) << capture.Text();
    }
  }
}

TEST(SystemCNAMEResolverTest, RejectsNamesDNSCannotCarryWithoutAsking) {
  // DNS allows 63 bytes in a label and about 253 characters in a whole name. The 64-byte label
  // breaks the first limit by one; the 250-byte label breaks both, since ".example" brings the
  // name to 258 characters. "a..b" has an empty label in the middle.
  const std::string names[] = {"",
                               ".",
                               "a..b",
                               "has space.example",
                               std::string(64, 'a') + ".example",
                               std::string(250, 'a') + ".example",
                               "back\\slash.example"};
  auto resolve = SystemCNAMEResolver();
  for (const auto& n : names) {
    SCOPED_TRACE(n);
    auto r = resolve(n);
    ASSERT_FALSE(r.has_value());
    EXPECT_EQ(r.error().text, kInvalidDomainName);
    // The rejection has to count as a permanent DNS error, so that a mistyped host does not fill
    // the log with warnings.
    EXPECT_FALSE(WarnOnResolveError(r.error()));
  }
}

// A DNS responder on 127.0.0.1 that answers CNAME queries from a script, so
// that the system resolver's query and answer parsing run without any other
// name server. Names are matched without their trailing dot.
class LoopbackDNS {
 public:
  // A default Answer is NOERROR without records, which is also what a name missing from the script
  // receives.
  struct Answer {
    int rcode = 0;  // 0 NOERROR, 2 SERVFAIL, 3 NXDOMAIN, 5 REFUSED
    std::vector<std::pair<std::string, std::string>> cnames;  // owner -> target, in order
  };

  // Port 0 lets the kernel pick a free port, which getsockname then reads back into addr_. The
  // thread starts last, once the socket is bound and the script is in place, so a query sent right
  // after construction waits in the socket buffer. If binding fails, the test is marked failed and
  // no thread is started.
  explicit LoopbackDNS(std::map<std::string, Answer> script) : script_(std::move(script)) {
    fd_ = ::socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = 0;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
      ADD_FAILURE() << "cannot bind a loopback UDP socket";
      return;
    }
    // In and out parameter: getsockname needs the buffer size going in and overwrites it with the
    // size used.
    socklen_t len = sizeof addr_;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr_), &len);
    thread_ = std::jthread([this](std::stop_token stop) { Serve(stop); });
  }
  // The thread is joined before the socket is closed, because Serve still polls and reads fd_
  // until it sees the stop request. After a failed bind there is no thread to join, and after a
  // failed socket call no descriptor to close, hence both checks.
  ~LoopbackDNS() {
    thread_.request_stop();
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  sockaddr_in Address() const { return addr_; }
  // Returns a copy made under the lock, since the serving thread may be appending at the same
  // moment.
  std::vector<std::string> Queries() {
    std::lock_guard lock(mu_);
    return queries_;
  }

 private:
  // Writes a name in DNS wire form, a length byte before each label and a zero byte at the end:
  // "a.example" becomes 1, "a", 7, "example", 0. Scripted labels must stay within 63 bytes,
  // because larger length bytes have another meaning on the wire. A trailing dot adds nothing, as
  // the remainder is then empty and the loop ends.
  static void PutName(std::string& out, std::string_view name) {
    while (!name.empty()) {
      size_t dot = name.find('.');
      std::string_view label = name.substr(0, dot);
      out.push_back(static_cast<char>(label.size()));
      out.append(label);
      name = dot == std::string_view::npos ? std::string_view() : name.substr(dot + 1);
    }
    out.push_back('\0');
  }
  // DNS numbers are big-endian, so the high byte goes first: 0x8180 is written as 0x81, 0x80.
  static void Put16(std::string& out, unsigned v) {
    out.push_back(static_cast<char>(v >> 8));
    out.push_back(static_cast<char>(v & 0xff));
  }

  // Answers one datagram at a time until a stop is requested. Packets too short for a header or a
  // complete question are dropped without a reply, which the asking side sees as a timeout.
  void Serve(std::stop_token stop) {
    while (!stop.stop_requested()) {
      pollfd p{fd_, POLLIN, 0};
      // The 20 ms limit lets the loop look at the stop token regularly; a blocking read would keep
      // the destructor waiting in join for a query that may not come.
      if (::poll(&p, 1, 20) <= 0) continue;
      char buf[512];
      sockaddr_in from{};
      socklen_t flen = sizeof from;
      ssize_t n = ::recvfrom(fd_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &flen);
      // A DNS header is 12 bytes long, so anything shorter cannot hold a question.
      if (n < 12) continue;
      // Question: labels from offset 12, then type and class.
      std::string qname;
      size_t i = 12;
      while (i < static_cast<size_t>(n) && buf[i] != 0) {
        size_t l = static_cast<unsigned char>(buf[i]);
        // The dot goes in front of each label except the first, so qname carries no trailing dot
        // and can match the script's keys.
        if (!qname.empty()) qname += '.';
        qname.append(buf + i + 1, l);
        i += l + 1;
      }
      // Here i rests on the zero byte ending the name; one byte steps over it and four more cover
      // type and class. For "a.example" the zero is at offset 22, so the question ends at 27.
      size_t qend = i + 1 + 4;
      if (qend > static_cast<size_t>(n)) continue;
      {
        // Only queries_ is shared with the test thread while serving. The script is not changed
        // after construction, so it is read below without the lock.
        std::lock_guard lock(mu_);
        queries_.push_back(qname);
      }
      Answer a;
      if (auto it = script_.find(qname); it != script_.end()) a = it->second;
      // The reply has to repeat the query's id, by which a resolver pairs answers with its
      // questions.
      std::string out(buf, 2);                              // id
      // The response code occupies the low four bits, so NXDOMAIN (3) turns 0x8180 into 0x8183.
      Put16(out, 0x8180 | static_cast<unsigned>(a.rcode));  // response, RD, RA
      // The four header counts in their fixed order: one question, the answers, then no authority
      // and no additional records.
      Put16(out, 1);
      Put16(out, static_cast<unsigned>(a.cnames.size()));
      Put16(out, 0);
      Put16(out, 0);
      out.append(buf + 12, qend - 12);
      for (const auto& [owner, target] : a.cnames) {
        if (owner == qname) {
          // The two top bits mark a compression pointer and the rest is an offset: 0xc00c refers
          // to byte 12, where the echoed question starts. Other owners are spelled out, so the
          // script covers both forms. In the CASE.example entry the owner differs in case from the
          // question and is therefore written in full, which makes the resolver compare names
          // without regard to case.
          Put16(out, 0xc00c);  // pointer to the question name
        } else {
          PutName(out, owner);
        }
        Put16(out, 5);  // CNAME
        Put16(out, 1);  // IN
        // The TTL is a 32-bit field, written as a zero high half and then the low half.
        Put16(out, 0);
        Put16(out, 60);  // TTL
        // Encoded separately because its length has to be written in front of it.
        std::string rdata;
        PutName(rdata, target);
        Put16(out, static_cast<unsigned>(rdata.size()));
        out += rdata;
      }
      ::sendto(fd_, out.data(), out.size(), 0, reinterpret_cast<sockaddr*>(&from), flen);
    }
  }

  std::map<std::string, Answer> script_;
  int fd_ = -1;
  sockaddr_in addr_{};
  std::mutex mu_;
  std::vector<std::string> queries_;
  // Declared after the members Serve uses, so they are already constructed when the thread starts.
  std::jthread thread_;
};

TEST(SystemCNAMEResolverTest, AsksTheNameServerForOneHop) {
  LoopbackDNS dns({
      {"sql.corp.example", {0, {{"sql.corp.example", "db1.abc.us-east-1.rds.amazonaws.com"}}}},
      // A recursive server sending the whole chain: only the first hop counts.
      {"chain.example",
       {0,
        {{"chain.example", "db2.abc.eu-west-1.rds.amazonaws.com"},
         {"db2.abc.eu-west-1.rds.amazonaws.com", "ec2-1-2-3-4.compute-1.amazonaws.com"}}}},
      {"CASE.example", {0, {{"case.example", "target.example"}}}},
      {"plain.example", {0, {}}},
      {"gone.example", {3, {}}},
      {"broken.example", {2, {}}},
      {"refused.example", {5, {}}},
  });
  struct Case {
    std::string name;
    std::string want;  // canonical name, or the error text
    bool ok;
  };
  // An answer with a CNAME comes back with a trailing dot, while a name without one is returned
  // just as it was asked for, so plain.example has no dot. SERVFAIL and REFUSED give the same
  // text; NXDOMAIN has its own.
  const Case cases[] = {
      {"sql.corp.example", "db1.abc.us-east-1.rds.amazonaws.com.", true},
      {"chain.example", "db2.abc.eu-west-1.rds.amazonaws.com.", true},
      {"CASE.example", "target.example.", true},
      {"plain.example", "plain.example", true},
      {"gone.example", "no such host", false},
      {"broken.example", "server misbehaving", false},
      {"refused.example", "server misbehaving", false},
  };
  auto resolve = SystemCNAMEResolver(dns.Address());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = resolve(c.name);
    if (c.ok) {
      ASSERT_TRUE(r.has_value()) << r.error().text;
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r.has_value()) << *r;
      EXPECT_EQ(r.error().text, c.want);
    }
  }
  // Looks for presence and not for an exact list, so it does not matter if the resolver repeats a
  // query, for instance after a server failure.
  EXPECT_THAT(dns.Queries(), ::testing::Contains("sql.corp.example"));

  SCOPED_TRACE("whole walk through the system resolver");
  // The host is given with a dot although the script has none, so the walk must strip it before
  // asking. It ends at db2, the first name inside the domain, and the RDS suffix is cut from the
  // result.
  EXPECT_EQ(HostInDomain(kDefaultRDSDomain, "chain.example.", resolve), "db2.abc.eu-west-1");
  EXPECT_EQ(HostInDomain(kDefaultRDSDomain, "plain.example", resolve), "");
}

// Also fixes which rule is reported when several are broken: "1--" complains about its first
// character, not its hyphens, and "a--" about the final hyphen, not the pair. The longest valid
// identifier has 63 bytes, here one "a" and 62 "b". The last case is a non-ASCII letter encoded as
// two bytes, which counts as invalid characters.
TEST(ValidInstanceIdentifierTest, EveryRule) {
  struct Case {
    std::string id;
    std::string want;  // empty: valid
  };
  const Case cases[] = {
      {"db-1", ""},
      {"A", ""},
      {"a" + std::string(62, 'b'), ""},
      {"", "InstanceIdentifier is blank"},
      {std::string(64, 'a'),
       "InstanceIdentifier=\"" + std::string(64, 'a') + "\" too long, len=64>63"},
      {"1db", "InstanceIdentifier=\"1db\" does not start with a letter"},
      {"-db", "InstanceIdentifier=\"-db\" does not start with a letter"},
      {"1--", "InstanceIdentifier=\"1--\" does not start with a letter"},
      {"db-", "InstanceIdentifier=\"db-\" ends with a hyphen"},
      {"a--", "InstanceIdentifier=\"a--\" ends with a hyphen"},
      {"db--1", "InstanceIdentifier=\"db--1\" contains two consecutive hyphens"},
      {"db_1", "InstanceIdentifier=\"db_1\" contains invalid characters"},
      {"db.1", "InstanceIdentifier=\"db.1\" contains invalid characters"},
      {"d\xc3\xa9", "InstanceIdentifier=\"d\xc3\xa9\" contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.id);
    auto r = ValidInstanceIdentifier(c.id);
    if (c.want.empty()) {
      EXPECT_TRUE(r.has_value()) << r.error().message();
    } else {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want);
    }
  }
}

// An endpoint inside the domain must have a three-part prefix: "db1.abc123.us-east-1" gives
// instance db1 and region us-east-1, and a middle part starting with "cluster-" marks a cluster,
// reader endpoints included. When the host does not lead to the domain, awsRDSInstanceId and
// awsRegion are used, and a missing region is accepted. Error texts quote the host as given,
// trailing dot included.
TEST(GetRDSHostInfoTest, FromHostOrInstanceId) {
  struct Case {
    std::string name;
    Credentials creds;
    std::string domain;
    AWSHostInfo want;
    std::string want_err;
  };
  const Case cases[] = {
      {"instance endpoint",
       {{"host", "db1.abc123.us-east-1.rds.amazonaws.com"}},
       "",
       {.Region = "us-east-1", .Instance = "db1", .CwNamespace = "AWS/RDS", .Cluster = false},
       ""},
      {"cluster endpoint with trailing dot",
       {{"host", "prod.cluster-abc123.eu-west-1.rds.amazonaws.com."}},
       "",
       {.Region = "eu-west-1", .Instance = "prod", .CwNamespace = "AWS/RDS", .Cluster = true},
       ""},
      {"reader cluster endpoint",
       {{"host", "prod.cluster-ro-abc123.eu-west-1.rds.amazonaws.com"}},
       "",
       {.Region = "eu-west-1", .Instance = "prod", .CwNamespace = "AWS/RDS", .Cluster = true},
       ""},
      {"host name wins over the instance id",
       {{"host", "db1.abc.us-east-1.rds.amazonaws.com"},
        {"awsRDSInstanceId", "other"},
        {"awsRegion", "x"}},
       "",
       {.Region = "us-east-1", .Instance = "db1", .CwNamespace = "AWS/RDS"},
       ""},
      {"alias of an endpoint",
       {{"host", "sql.corp.example"}},
       "",
       {.Region = "ap-south-1", .Instance = "db9", .CwNamespace = "AWS/RDS"},
       ""},
      {"another domain as setting",
       {{"host", "db1.abc.cn-north-1.rds.amazonaws.com.cn"}},
       "rds.amazonaws.com.cn",
       {.Region = "cn-north-1", .Instance = "db1", .CwNamespace = "AWS/RDS"},
       ""},
      {"one-part prefix",
       {{"host", "db1.rds.amazonaws.com"}},
       "",
       {},
       "unexpected RDS host name \"db1.rds.amazonaws.com\" with prefix \"db1\" (1 parts)"},
      {"four-part prefix",
       {{"host", "a.b.c.d.rds.amazonaws.com."}},
       "",
       {},
       "unexpected RDS host name \"a.b.c.d.rds.amazonaws.com.\" with prefix \"a.b.c.d\" (4 parts)"},
      {"instance id and region",
       {{"host", "10.0.0.5"}, {"awsRDSInstanceId", "db-1"}, {"awsRegion", "eu-central-1"}},
       "",
       {.Region = "eu-central-1", .Instance = "db-1", .CwNamespace = "AWS/RDS", .Cluster = false},
       ""},
      {"instance id without region",
       {{"awsRDSInstanceId", "db-1"}},
       "",
       {.Region = "", .Instance = "db-1", .CwNamespace = "AWS/RDS"},
       ""},
      {"neither",
       {{"host", "sql.example"}},
       "",
       {},
       "host \"sql.example\" in unrecognized domain and creds[awsRDSInstanceId]=\"\": "
       "InstanceIdentifier is blank"},
      {"invalid instance id",
       {{"host", "sql.example"}, {"awsRDSInstanceId", "db_1"}, {"awsRegion", "eu-central-1"}},
       "",
       {},
       "host \"sql.example\" in unrecognized domain and creds[awsRDSInstanceId]=\"db_1\": "
       "InstanceIdentifier=\"db_1\" contains invalid characters"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Declared before the settings, whose resolver points into it. The single alias serves the
    // "alias of an endpoint" case; sql.example is not in the zone and so ends outside the domain.
    FakeDNS dns{.cnames = {{"sql.corp.example", "db9.xyz.ap-south-1.rds.amazonaws.com."}}};
    RDSSettings settings{.Resolve = dns.Resolver()};
    // Set only when the case names a domain, which leaves the default from RDSSettings in force
    // for the others.
    if (!c.domain.empty()) settings.Domain = c.domain;
    auto r = GetRDSHostInfo(c.creds, settings);
    if (!c.want_err.empty()) {
      ASSERT_FALSE(r.has_value());
      EXPECT_EQ(r.error().message(), c.want_err);
      continue;
    }
    ASSERT_TRUE(r.has_value()) << r.error().message();
    // Neither the account nor the instance type can be read from a host name or the credentials,
    // so both are expected to stay empty on success.
    EXPECT_EQ(r->AccountID, "");
    EXPECT_EQ(r->Region, c.want.Region);
    EXPECT_EQ(r->Instance, c.want.Instance);
    EXPECT_EQ(r->InstanceType, "");
    EXPECT_EQ(r->CwNamespace, c.want.CwNamespace);
    EXPECT_EQ(r->Cluster, c.want.Cluster);
  }
}

}  // namespace
}  // namespace zi::aws::host

namespace zi::aws {
namespace {

struct FakeEnv {
  std::map<std::string, std::string> vars;
  std::set<std::string> files;
  bool setenv_fails = false;
  // Successful writes in order, kept apart from vars so that a test can tell a write from a
  // variable that was there at the start.
  std::vector<std::pair<std::string, std::string>> sets;

  // The three callbacks capture this object, so it must outlive the probe. A write lands in both
  // sets and vars, so a later read sees it, while a refused write changes neither. An absent
  // variable gives nullopt and an empty one an empty string; treating the two alike is left to the
  // code being tested.
  EnvProbe Probe() {
    return EnvProbe{
        .getenv = [this](const std::string& n) -> std::optional<std::string> {
          auto it = vars.find(n);
          if (it == vars.end()) return std::nullopt;
          return it->second;
        },
        .exists = [this](const std::string& p) { return files.contains(p); },
        .setenv = [this](const std::string& n, const std::string& v) -> base::Result<void> {
          if (setenv_fails) return base::Fail("environment is read-only");
          sets.emplace_back(n, v);
          vars[n] = v;
          return {};
        },
    };
  }
};

// The line starts with the state of the keys and goes on with the source of the credentials file.
// Sources are tried in order: AWS_SHARED_CREDENTIALS_FILE, HOME, USERPROFILE, then the file under
// /root. The first one set decides, even if its file is missing, so HOME=/h hides a good
// USERPROFILE. Web identity is mentioned only together with a role, and does not end the search.
// The /root file is chosen by setting the shared file variable.
TEST(ExamineEnvVarsTest, EveryLineForm) {
  const std::string kId = "AKIDEXAMPLEVALUE";
  const std::string kSecret = "wJalrSECRETVALUE";
  struct Case {
    std::string name;
    std::map<std::string, std::string> vars;
    std::set<std::string> files;
    bool setenv_fails;
    std::string want;
    bool want_forced;
  };
  const std::string creds = "/root/.aws/credentials";
  // With HOME=/home/ops/ the path gets a single slash, while the message repeats the variable as
  // it was set.
  const Case cases[] = {
      {"nothing at all",
       {},
       {},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found",
       false},
      {"empty values count as unset",
       {{"AWS_ACCESS_KEY_ID", ""}, {"HOME", ""}, {"USERPROFILE", ""}},
       {},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found",
       false},
      {"both keys, HOME file present",
       {{"AWS_ACCESS_KEY_ID", kId}, {"AWS_SECRET_ACCESS_KEY", kSecret}, {"HOME", "/home/ops"}},
       {"/home/ops/.aws/credentials"},
       false,
       "AWS_*_KEY set; using HOME for /home/ops/.aws/credentials",
       false},
      {"old key names, HOME file missing",
       {{"AWS_ACCESS_KEY", kId}, {"AWS_SECRET_KEY", kSecret}, {"HOME", "/home/ops/"}},
       {},
       false,
       "AWS_*_KEY set; HOME is /home/ops/ but /home/ops/.aws/credentials does not exist",
       false},
      {"key id without secret",
       {{"AWS_ACCESS_KEY_ID", kId}, {"HOME", "/home/ops"}},
       {"/home/ops/.aws/credentials"},
       false,
       "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; using HOME for /home/ops/.aws/credentials",
       false},
      {"secret without key id",
       {{"AWS_SECRET_ACCESS_KEY", kSecret}},
       {},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found",
       false},
      {"shared credentials file present",
       {{"AWS_SHARED_CREDENTIALS_FILE", "/etc/aws/creds"},
        {"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"},
        {"AWS_ROLE_ARN", "arn:x"},
        {"HOME", "/home/ops"}},
       {"/etc/aws/creds"},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using AWS_SHARED_CREDENTIALS_FILE = "
       "/etc/aws/creds",
       false},
      {"shared credentials file missing",
       {{"AWS_SHARED_CREDENTIALS_FILE", "/etc/aws/creds"}},
       {creds},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_SHARED_CREDENTIALS_FILE /etc/aws/creds "
       "does not exist",
       false},
      {"web identity and role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"},
        {"AWS_ROLE_ARN", "arn:aws:iam::1:role/r"},
        {"HOME", "/h"}},
       {"/h/.aws/credentials"},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; "
       "using HOME for /h/.aws/credentials",
       false},
      {"web identity without role",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/var/run/token"}},
       {},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found",
       false},
      {"USERPROFILE file present",
       {{"USERPROFILE", "/Users/ops"}},
       {"/Users/ops/.aws/credentials", creds},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using USERPROFILE for "
       "/Users/ops/.aws/credentials",
       false},
      {"USERPROFILE file missing",
       {{"USERPROFILE", "/Users/ops"}},
       {creds},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; USERPROFILE is /Users/ops but "
       "/Users/ops/.aws/credentials does "
       "not exist",
       false},
      {"HOME before USERPROFILE",
       {{"HOME", "/h"}, {"USERPROFILE", "/Users/ops"}},
       {"/Users/ops/.aws/credentials"},
       false,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; HOME is /h but /h/.aws/credentials does not "
       "exist",
       false},
      {"root credentials forced",
       {{"AWS_ACCESS_KEY_ID", kId}, {"AWS_SECRET_ACCESS_KEY", kSecret}},
       {creds},
       false,
       "AWS_*_KEY set; forced AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials",
       true},
      {"root credentials cannot be forced",
       {},
       {creds},
       true,
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; could not set AWS_SHARED_CREDENTIALS_FILE to "
       "/root/.aws/credentials: environment is read-only",
       false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeEnv env{.vars = c.vars, .files = c.files, .setenv_fails = c.setenv_fails};
    std::string line = ExamineEnvVars(env.Probe());
    EXPECT_EQ(line, c.want);
    // The line must not reveal the key values, so both are searched for in every case, including
    // those where they are set.
    EXPECT_EQ(line.find(kSecret), std::string::npos);
    EXPECT_EQ(line.find(kId), std::string::npos);
    if (c.want_forced) {
      EXPECT_EQ(env.sets, (std::vector<std::pair<std::string, std::string>>{
                              {"AWS_SHARED_CREDENTIALS_FILE", creds}}));
    } else {
      // Besides the plain cases this covers the refused write: a failed attempt must leave no
      // trace.
      EXPECT_TRUE(env.sets.empty());
    }
  }
}

TEST(EnvProbeTest, ProcessSetsForTheAwsSettingsNotTheEnvironment) {
  EnvProbe p = EnvProbe::Process();
  // The process id keeps the name from clashing with a variable that already exists. This matters
  // because the value stored through the probe is not removed at the end of the test.
  const std::string var = "ZI_RDS_HOST_TEST_" + std::to_string(::getpid());
  const std::string real = var + "_REAL";
  ASSERT_EQ(::setenv(real.c_str(), "from-environment", 1), 0);
  EXPECT_EQ(p.getenv(real), "from-environment");
  EXPECT_EQ(p.getenv(var), std::nullopt);
  ASSERT_TRUE(p.setenv(var, "/some/path").has_value());
  // Other threads may be reading the environment: it is left alone, and the
  // value reaches the probe and every AWS session's settings instead.
  EXPECT_EQ(std::getenv(var.c_str()), nullptr);
  EXPECT_EQ(p.getenv(var), "/some/path");
  // Read through a separate object, which shows that the value is kept for the whole process and
  // not inside the one probe.
  EXPECT_EQ(Environment::Process().getenv(var), "/some/path");
  ::unsetenv(real.c_str());

  auto dir = ::testing::TempDir();
  std::string file = dir + "/zi_rds_host_test_" + std::to_string(::getpid());
  EXPECT_FALSE(p.exists(file));
  { std::ofstream(file) << "x"; }
  EXPECT_TRUE(p.exists(file));
  std::remove(file.c_str());
  // Asked again after the removal, so an answer remembered from the first check would fail here.
  EXPECT_FALSE(p.exists(file));

  // In an environment entry "=" separates name from value, so a name containing it cannot be
  // stored and has to be refused with a message.
  auto bad = p.setenv("A=B", "v");
  ASSERT_FALSE(bad.has_value());
  EXPECT_FALSE(bad.error().message().empty());
}

}  // namespace
}  // namespace zi::aws
