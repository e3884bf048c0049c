#include "mssql/driver.h"

#include <cctype>
#include <map>
#include <mutex>
#include <set>

#include "base/mutex.h"
#include "log/log.h"
#include "mssql/collector.h"
#include "mssql/endpoints.h"
#include "net/url.h"
#include "tds/codepage.h"
#include "tds/connector.h"

namespace zi::mssql {

namespace {

base::Error WithoutPassword(const base::Error& err, const std::string& conn_str) {
  std::string text = err.message();
  // A parse error echoes the string whole.
  const std::string masked = net::RedactedURL(conn_str);
  for (size_t at = text.find(conn_str); at != std::string::npos;
       at = text.find(conn_str, at + masked.size())) {
    text.replace(at, conn_str.size(), masked);
  }
  // Quoted forms escape characters of the string; drop any remaining copy
  // of the escaped password as a last resort.
  size_t start = conn_str.find("://");
  size_t at = conn_str.find('@');
  if (start != std::string::npos && at != std::string::npos) {
    size_t colon = conn_str.find(':', start + 3);
    if (colon != std::string::npos && colon < at && at > colon + 1) {
      const std::string pass = conn_str.substr(colon + 1, at - colon - 1);
      for (size_t p = text.find(pass); p != std::string::npos; p = text.find(pass, p + 4)) {
        text.replace(p, pass.size(), "****");
      }
    }
  }
  return base::Error(text, err.kind(), err.number());
}

// Percent-encodes a host or port for the authority of the URL, so that a
// value from the credentials cannot end the authority and add query keys
// ("h?encrypt=false&x=" stays one host name).
std::string AuthorityEscape(std::string_view s) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (unsigned char c : s) {
    if (std::isalnum(c) || c == '-' || c == '.' || c == '_' || c == '~' || c == ':') {
      out.push_back(static_cast<char>(c));
    } else {
      out += '%';
      out += kHex[c >> 4];
      out += kHex[c & 0xF];
    }
  }
  return out;
}

// What would verify the server's certificate, when it is not verified;
// empty when it is.
std::string UnverifiedCertificateAdvice(const Creds& creds) {
  if (!EncryptionOn(creds)) {
    return "encryption is off (sslEnabled is not \"true\"), so at most the login is encrypted, "
           "with the certificate unverified; set sslEnabled \"true\" and sslMode "
           "\"verify-full\" to encrypt the session and verify the certificate";
  }
  const std::string& mode = Get(creds, "sslMode");
  if (mode == "verify-full") return "";
  if (mode == "verify-ca" && !Get(creds, "sslCA").empty()) return "";
  if (mode == "verify-ca") {
    return "sslMode \"verify-ca\" has no sslCA, so the certificate is not verified; set sslCA "
           "to the CA file that signed it";
  }
  return "sslMode \"" + mode +
         "\" does not verify the certificate; set sslMode \"verify-full\" (or \"verify-ca\" "
         "with sslCA) to verify it";
}

// Warns once per connection string: the pools and the variations open the
// same strings again and again.
void WarnIfUnverified(const Creds& creds, const std::string& conn_str) {
  std::string advice = UnverifiedCertificateAdvice(creds);
  if (advice.empty()) return;
  static base::Mutex mu;
  static std::set<size_t>* warned = new std::set<size_t>();  // hashes: no password kept
  {
    base::MutexLock lock(mu);
    if (!warned->insert(std::hash<std::string>()(conn_str)).second) return;
  }
  log::Warnf("TLS: the certificate of SQL Server %s:%s is not verified: %s", Get(creds, "host"),
             Get(creds, "port"), advice);
}

}  // namespace

bool EncryptionOn(const Creds& creds) {
  const std::string& mode = Get(creds, "sslMode");
  return Get(creds, "sslEnabled") == "true" && !mode.empty() && mode != "disable";
}

std::string ConnectionString(const Creds& creds, bool read_only) {
  std::map<std::string, std::string> query = {{"app name", "TQR"}, {"dial timeout", "15"}};
  const std::string& db = Get(creds, "db");
  if (!db.empty()) {
    query["database"] = db;
    if (read_only) query["ApplicationIntent"] = "ReadOnly";
  }
  if (EncryptionOn(creds)) {
    query["encrypt"] = "true";
    const std::string& mode = Get(creds, "sslMode");
    const std::string& ca = Get(creds, "sslCA");
    if (mode == "verify-full") {
      // Full verification: chain and host name are checked by the wire
      // client whenever the server certificate is not trusted blindly.
      if (!ca.empty()) query["certificate"] = ca;
    } else if (mode == "verify-ca" && !ca.empty()) {
      query["certificate"] = ca;
    } else {
      query["TrustServerCertificate"] = "true";
    }
  }
  const std::string& host = Get(creds, "host");
  std::string out = "sqlserver://" + net::UserinfoEscape(Get(creds, "user")) + ":" +
                    net::UserinfoEscape(Get(creds, "pass")) + "@";
  out += host.find(':') != std::string::npos ? "[" + AuthorityEscape(host) + "]"
                                             : AuthorityEscape(host);
  out += ":" + AuthorityEscape(Get(creds, "port")) + "?";
  bool first = true;
  for (const auto& [k, v] : query) {  // std::map: keys in byte order
    if (!first) out += "&";
    first = false;
    out += net::QueryEscape(k) + "=" + net::QueryEscape(v);
  }
  return out;
}

base::Result<std::shared_ptr<tds::DB>> DBConnect(const std::string& conn_str,
                                                 const DialSetup& dial) {
  // Checked once, when the agent first connects: a missing converter would
  // otherwise only show as U+FFFD in the collected text.
  static std::once_flag code_pages_checked;
  std::call_once(code_pages_checked, [] {
    if (auto r = tds::cp::CheckCodePages(); !r) {
      // An error, not a warning: collected text is wrong until the
      // converter is installed. (The logger has no public error-level
      // helper besides Fatal.)
      log::internal::Plain(log::LogLevel::kError, log::internal::Form::kLine, r.error().message());
    }
  });
  base::Result<std::shared_ptr<tds::DB>> result = base::Fail("not run");
  auto body = [&] {
    auto connector = tds::Connector::New(conn_str);
    if (!connector) {
      base::Error err = WithoutPassword(connector.error(), conn_str);
      log::Debugln("can't connect:", err);
      result = std::unexpected(std::move(err));
      return;
    }
    if (dial.wrap_dialer) {
      connector->SetDialer(
          dial.wrap_dialer(std::make_shared<tds::SocketDialer>(connector->params().keep_alive)));
    }
    auto db = std::make_shared<tds::DB>(std::move(*connector));
    db->SetSessionSetup(
        (dial.query_comment.empty() ? AgentQueryComment("= ") : dial.query_comment) +
        std::string(kSessionSetup));
    if (auto ping = db->Ping(); !ping) {
      log::Debugln("can't ping:", ping.error());
      db->Close();
      result = std::unexpected(ping.error());
      return;
    }
    result = std::move(db);
  };
  if (!dial.run_inside) {
    body();
  } else if (auto entered = dial.run_inside(body); !entered) {
    return std::unexpected(entered.error());
  }
  return result;
}

base::Result<std::shared_ptr<tds::DB>> GetDB(const Creds& creds, bool read_only,
                                             const DialSetup& dial) {
  log::Debugf("trying credentials: %s", MaskedRendering(creds));
  std::string conn_str = ConnectionString(creds, read_only);
  WarnIfUnverified(creds, conn_str);
  return DBConnect(conn_str, dial);
}

base::Result<Creds> Driver::SetupUser(const Creds&, std::string_view) {
  return base::Fail("SetupUser unsupported");
}

metricagent::Attempt Driver::TryConnecting(const Creds& creds, std::string_view bindings) {
  std::vector<Creds> variations = PrioritizedEndpointVariations(creds, bindings, {}, {});
  EndpointList list(variations.begin(), variations.end());
  metricagent::Attempt out;
  out.error = base::Error("EOF", base::ErrorKind::kClosed);
  for (size_t i = 0; i < list.size(); i++) {
    if (!list[i]) continue;
    const Creds entry = *list[i];
    auto db = opener_ ? opener_(entry, true) : GetDB(entry, true, dial_);
    if (db) {
      LogConnSuccess(entry, i);
      if (i == 0) out.error.reset();
      out.db = std::move(*db);
      out.creds = entry;
      return out;
    }
    if (i == 0) out.error = db.error();
    PruneEndpoints(list, i, db.error());
    if (i == 0) {
      LogConnFailure(
          "connection failed for ",
          base::Sprintf("; will try up to %d variations to find usable connection parameters",
                        list.size() - 1),
          entry, db.error());
    } else {
      LogConnFailure(base::Sprintf("(variation %d) failed for ", i), "", entry, db.error());
    }
  }
  return out;
}

metricagent::Connected ConnectMain(const metricagent::ConnectEnv& env, const DialSetup& dial,
                                   base::Signal& cancel) {
  Driver driver(dial);
  metricagent::Connected c = metricagent::ConnectToDB(env, driver, Creds{}, cancel);
  if (c.db) {
    c.db->SetMaxOpenConns(kMainMaxOpenConns);
    c.db->SetMaxIdleConns(kMainMaxIdleConns);
  }
  return c;
}

base::Result<std::shared_ptr<tds::DB>> OpenQueryStatsDB(const Creds& creds, const DialSetup& dial) {
  auto db = GetDB(creds, true, dial);
  if (db) {
    (*db)->SetMaxOpenConns(kQueryStatsMaxOpenConns);
    (*db)->SetMaxIdleConns(kQueryStatsMaxIdleConns);
  }
  return db;
}

}  // namespace zi::mssql
