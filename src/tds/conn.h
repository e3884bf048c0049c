// A logged-in wire-client connection and the statements run on it.
//
// Login (Conn::Login, the Connector's LoginStep): PRELOGIN with the
// encryption negotiation, TLS through PRELOGIN packets when the mode asks
// for it, LOGIN7 (SQL Server or Windows authentication), then the answers up
// to the login acknowledgement.
//
// Statements: without arguments a SQL batch, with arguments an RPC
// (sp_executesql, or the procedure itself when the text is a bare procedure
// name). A connection that saw an unexpected end of stream, a network error
// or a malformed response is never used again: its operations answer "bad
// connection" (kind kClosed), which tells the pool to discard it.
//
// Thread-safety: one request at a time per connection; Rows::Cancel (and the
// cancellation signal) may be used from any thread.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "tds/connector.h"
#include "tds/connparams.h"
#include "tds/net.h"
#include "tds/tokens.h"
#include "tds/types.h"

namespace zi::tds {

enum class EncryptMode { kOff, kLoginOnly, kFull };

// The PRELOGIN request body for the parameters (options in ascending order).
std::string BuildPrelogin(const ConnectParams& p);
// Reads the PRELOGIN answer and decides the mode. Errors: "invalid respones,
// expected packet type 4, PRELOGIN RESPONSE", "invalid empty PRELOGIN
// response, it must contain at least one byte", "encrypt negotiation
// failed", "server does not support encryption".
base::Result<EncryptMode> ReadPreloginResponse(PacketBuffer& buf, const ConnectParams& p);
// The LOGIN7 message. `sspi` is the first NTLM token for Windows logins.
std::string BuildLogin7(const ConnectParams& p, std::string_view sspi);
// The obfuscated password bytes of LOGIN7.
std::string ManglePassword(std::string_view password);
// True when the whole text is a bare (possibly dotted, bracketed) procedure
// name.
bool IsProcName(std::string_view text);

// How long one statement may take, from sending it to the end of its
// answer. On expiry the client sends ATTENTION, waits at most
// kAttentionAckWait for the acknowledgement and closes the connection.
inline constexpr base::Duration kStatementTimeout = std::chrono::seconds(30);
inline constexpr base::Duration kAttentionAckWait = std::chrono::seconds(2);

// "bad connection": the pool discards the connection and may retry.
inline base::Error BadConnection() {
  return base::Error("bad connection", base::ErrorKind::kClosed);
}
inline bool IsBadConnection(const base::Error& e) {
  return e.kind() == base::ErrorKind::kClosed && e.message() == "bad connection";
}

class Conn;

// The rows of one request. Owns the request until closed or exhausted; must
// be closed (or destroyed) before the connection runs the next request.
class Rows {
 public:
  ~Rows();
  Rows(const Rows&) = delete;
  Rows& operator=(const Rows&) = delete;

  const std::vector<ColumnStruct>& Columns() const { return cols_; }
  std::vector<std::string> ColumnNames() const;
  // Fills `dest` with the next row's values; false at the end.
  base::Result<bool> Next(std::vector<Value>& dest);
  bool HasNextResultSet() const { return next_set_; }
  // Cancels the request when it is not finished (ATTENTION) and drains it.
  base::Result<void> Close();
  // Fires the cancellation from any thread.
  void Cancel() { cancel_.Fire(); }

 private:
  friend class Conn;
  explicit Rows(Conn* c);
  base::Result<void> Start();

  Conn* conn_;
  base::Signal cancel_;
  std::unique_ptr<TokenProcessor> tp_;
  std::vector<ColumnStruct> cols_;
  bool next_set_ = false;
  bool ended_ = false;
  bool closed_ = false;
};

// A statement text bound to a connection; nothing is sent until it runs.
class Stmt {
 public:
  Stmt(Conn* conn, std::string text) : conn_(conn), text_(std::move(text)) {}
  const std::string& text() const { return text_; }
  // Parameters are not counted before sending.
  int NumInput() const { return -1; }
  base::Result<std::unique_ptr<Rows>> Query(const std::vector<Value>& args);
  base::Result<uint64_t> Exec(const std::vector<Value>& args);
  void Close() {}

 private:
  Conn* conn_;
  std::string text_;
};

class Conn : public LoggedIn {
 public:
  ~Conn() override;
  // The Connector's LoginStep.
  static base::Result<std::unique_ptr<LoggedIn>> Login(const ConnectParams& p,
                                                       std::unique_ptr<NetConn> net);

  std::optional<Route> Routing() const override;
  Session& session() { return *session_; }
  bool Good() const { return good_; }
  EncryptMode encryption() const { return mode_; }

  // A statement for the text (INSERTBULK texts are not supported).
  base::Result<Stmt> Prepare(std::string_view text);
  // Runs "select 1;".
  base::Result<void> Ping();
  // The next request asks the server to reset the session.
  base::Result<void> ResetSession();
  // Sends the statement and returns its first result set.
  base::Result<std::unique_ptr<Rows>> Query(std::string_view text, const std::vector<Value>& args);
  // Sends the statement and reads the whole answer; the rows affected.
  base::Result<uint64_t> Exec(std::string_view text, const std::vector<Value>& args);
  void Close();

  // Applies the broken-connection rule to an error of the response reader:
  // anything but an acknowledged cancellation leaves the stream out of step,
  // so the connection is closed and never used again. A server's own errors
  // (ERROR tokens) never come here.
  base::Error Classify(const base::Error& e);

  // Replaces kStatementTimeout and kAttentionAckWait for this connection
  // (tests, the query tool).
  void SetStatementTimeout(base::Duration timeout, base::Duration ack_wait = kAttentionAckWait) {
    statement_timeout_ = timeout;
    ack_wait_ = ack_wait;
  }
  // Moves the running statement's deadline `d` later. The deadline bounds how
  // long the server may keep us waiting; a caller that holds the answer open
  // for work of its own between rows (the plan-cache poller fetching the
  // texts of new plans over another connection) gives that time back here.
  base::Result<void> ExtendStatementDeadline(base::Duration d);

 private:
  friend class Rows;
  Conn() = default;
  base::Result<void> LoginSequence(const ConnectParams& p);
  base::Result<void> Send(std::string_view text, const std::vector<Value>& args);
  // The statement deadline passed: ATTENTION, a bounded wait for its
  // acknowledgement, then the connection is closed.
  base::Error Expire(const base::Error& cause);

  std::unique_ptr<NetConn> net_;
  std::unique_ptr<Transport> tls_;
  std::unique_ptr<Session> session_;
  EncryptMode mode_ = EncryptMode::kOff;
  bool good_ = true;
  bool reset_ = true;
  bool routed_ = false;
  Route route_;
  base::Duration statement_timeout_ = kStatementTimeout;
  base::Duration ack_wait_ = kAttentionAckWait;
  std::optional<base::Time> statement_deadline_;
};

}  // namespace zi::tds
