/*
 * Runs one client connection to a SQL Server: login, statements, and reading or abandoning their
 * answers. Login takes over the socket, and LoginSequence goes through PRELOGIN, an optional TLS
 * handshake, LOGIN7 and any NTLM rounds. After that a statement passes through Send, and its
 * answer is read by ProcessResponse for Exec or by a Rows object for Query. An answer has to be
 * read to its end or cancelled before the next Send, because they share the session's packet
 * buffer. Failures while reading go to Classify, which decides whether the connection survives;
 * once good_ is false, Send refuses to work.
 */
#include "tds/conn.h"

#include <fmt/format.h>

#include <algorithm>
#include <cctype>

#include "base/format.h"
#include "tds/ntlm.h"
#include "tds/tls.h"
#include "tds/wire.h"

namespace zi::tds {
namespace {

std::string Utf16(std::string_view s) {
  std::string o;
  AppendUtf8AsUtf16Le(s, o);
  return o;
}

base::Result<void> SendMessage(PacketBuffer& buf, uint8_t type, bool reset, std::string_view body) {
  buf.BeginMessage(type, reset);
  if (auto r = buf.Write(body); !r) return r;
  return buf.FinishMessage();
}

base::Time Now() { return base::Clock::Real().Now(); }

// "30s", or "250ms" below a whole second.
std::string DurationText(base::Duration d) {
  auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(d).count();
  if (ms % 1000 == 0) return std::to_string(ms / 1000) + "s";
  return std::to_string(ms) + "ms";
}

// True when the final packet just read ends with a DONE that acknowledges
// an ATTENTION.
bool EndsWithAttentionAck(const PacketBuffer& buf) {
  auto body = buf.PacketBody();
  if (!buf.read_final() || buf.read_type() != kPacketReply || body.size() < 13) return false;
  // A DONE token takes 13 bytes: 1 for the token, 2 for the status, 2 for the command and 8 for
  // the row count. The status therefore starts at index 1.
  auto done = body.subspan(body.size() - 13);
  return (done[0] == kTokenDone || done[0] == kTokenDoneProc) && (GetU16(&done[1]) & kDoneAttn);
}

// Unicode letters and digits; everything outside ASCII counts as a letter,
// which is what a name part can start with in practice.
bool IsLetterOrDigit(unsigned char c) { return c >= 0x80 || std::isalnum(c); }
bool IsSpace(unsigned char c) { return c == ' ' || c == '\t' || c == '\v' || c == '\f'; }

}  // namespace

// Puts out a table of 5-byte entries (code, offset, length), a 0xFF terminator and then the option
// data in the same order. Offsets count from the start of the message body and are big-endian,
// unlike the numbers in LOGIN7.
std::string BuildPrelogin(const ConnectParams& p) {
  uint8_t enc = p.disable_encryption ? 0x02 : (p.encrypt ? 0x01 : 0x00);
  std::string inst = p.instance;
  inst.push_back('\0');
  struct Opt {
    uint8_t code;
    std::string data;
  };
  const Opt opts[] = {{0x00, std::string(6, '\0')},
                      {0x01, std::string(1, char(enc))},
                      {0x02, inst},
                      {0x03, std::string(4, '\0')},
                      {0x04, std::string(1, '\0')}};
  std::string head, data;
  // Five entries and the terminator take 26 bytes, so the first option's data is at 26, the
  // encryption byte at 32 and the instance name at 33.
  size_t offset = std::size(opts) * 5 + 1;
  for (const auto& o : opts) {
    head.push_back(char(o.code));
    uint16_t off = uint16_t(offset + data.size()), len = uint16_t(o.data.size());
    head.push_back(char(off >> 8));
    head.push_back(char(off & 0xFF));
    head.push_back(char(len >> 8));
    head.push_back(char(len & 0xFF));
    data += o.data;
  }
  head.push_back(char(0xFF));
  return head + data;
}

base::Result<EncryptMode> ReadPreloginResponse(PacketBuffer& buf, const ConnectParams& p) {
  if (auto r = buf.ReadNextPacket(); !r) return std::unexpected(r.error());
  if (buf.read_type() != kPacketReply) {
    return base::Fail("invalid respones, expected packet type 4, PRELOGIN RESPONSE",
                      base::ErrorKind::kProtocol);
  }
  std::string body;
  try {
    while (!buf.AtMessageEnd()) {
      if (body.size() >= kMaxLoginTokenBytes) {
        return base::Fail("invalid PRELOGIN response: longer than the 64 KiB cap",
                          base::ErrorKind::kProtocol);
      }
      body.push_back(char(buf.Byte()));
    }
  } catch (const ReadFailure& f) {
    return std::unexpected(f.error);
  }
  if (body.empty()) {
    return base::Fail("invalid empty PRELOGIN response, it must contain at least one byte",
                      base::ErrorKind::kProtocol);
  }
  std::optional<uint8_t> enc;
  for (size_t i = 0; i < body.size();) {
    uint8_t code = uint8_t(body[i]);
    if (code == 0xFF) break;
    if (i + 5 > body.size())
      return base::Fail("invalid PRELOGIN response", base::ErrorKind::kProtocol);
    size_t off = size_t(uint8_t(body[i + 1])) << 8 | uint8_t(body[i + 2]);
    size_t len = size_t(uint8_t(body[i + 3])) << 8 | uint8_t(body[i + 4]);
    if (off + len > body.size())
      return base::Fail("invalid PRELOGIN response", base::ErrorKind::kProtocol);
    if (code == 0x01 && len >= 1) enc = uint8_t(body[off]);
    i += 5;
  }
  if (!enc) return base::Fail("encrypt negotiation failed", base::ErrorKind::kProtocol);
  if (p.encrypt && (*enc == 0x00 || *enc == 0x02)) {
    return base::Fail("server does not support encryption", base::ErrorKind::kProtocol);
  }
  if (*enc == 0x02) return EncryptMode::kOff;
  if (*enc == 0x00) return EncryptMode::kLoginOnly;
  return EncryptMode::kFull;
}

// Works on the UTF-16LE bytes: swap the two halves of each byte, then XOR with 0xA5. The letter a
// is 0x61 0x00, which becomes 0x16 0x00 and then 0xB3 0xA5. The server undoes the steps in
// reverse, so their order matters.
std::string ManglePassword(std::string_view password) {
  std::string b = Utf16(password);
  for (char& c : b) {
    uint8_t x = uint8_t(c);
    x = uint8_t((x << 4) | (x >> 4));
    c = char(x ^ 0xA5);
  }
  return b;
}

// Builds two strings side by side: fixed holds the 94-byte header with an offset and length for
// each variable field, var holds the fields' bytes. The calls below must stay in header order,
// because each one appends at the current end.
std::string BuildLogin7(const ConnectParams& p, std::string_view sspi) {
  const bool windows = !sspi.empty();
  std::string host = Utf16(p.workstation), user = windows ? "" : Utf16(p.user),
              pass = windows ? "" : ManglePassword(p.password), app = Utf16(p.appname),
              server = Utf16(p.host), db = Utf16(p.database);
  std::string fixed, var;
  const uint32_t kHeader = 94;
  // With the host pc, the first reference is offset 94 and length 2, its 4 bytes go into var, and
  // the next field starts at 98. Lengths count UTF-16 units, except for the SSPI token, which
  // counts bytes.
  auto ref = [&](const std::string& bytes, bool units) {
    PutU16(fixed, uint16_t(kHeader + var.size()));
    PutU16(fixed, uint16_t(units ? bytes.size() / 2 : bytes.size()));
    var += bytes;
  };
  PutU32(fixed, 0);  // Length, patched below
  PutU32(fixed, 0x74000004);
  PutU32(fixed, p.packet_size);
  PutU32(fixed, 0);                              // ClientProgVer
  PutU32(fixed, 0);                              // ClientPID
  PutU32(fixed, 0);                              // ConnectionID
  fixed.push_back(0);                            // OptionFlags1
  fixed.push_back(char(windows ? 0x82 : 0x02));  // OptionFlags2
  fixed.push_back(char(p.type_flags));           // TypeFlags
  fixed.push_back(0);                            // OptionFlags3
  PutU32(fixed, 0);                              // ClientTimeZone
  PutU32(fixed, 0);                              // ClientLCID
  ref(host, true);
  ref(user, true);
  ref(pass, true);
  ref(app, true);
  ref(server, true);
  ref(std::string(), true);  // unused (extension)
  ref(std::string(), true);  // CltIntName
  ref(std::string(), true);  // Language
  ref(db, true);
  fixed.append(6, '\0');  // ClientID
  ref(std::string(sspi), false);
  ref(std::string(), true);  // AtchDBFile
  ref(std::string(), true);  // ChangePassword
  PutU32(fixed, 0);          // SSPILong
  std::string msg = fixed + var;
  std::string length;  // the Length field at the front, known only now
  PutU32(length, uint32_t(msg.size()));
  msg.replace(0, 4, length);
  return msg;
}

// Decides how Send passes on a text that has arguments: true means it is a procedure name, false
// means statement text. The scan follows name parts, so dbo.proc and [my proc] pass, while select
// 1 fails at its space.
bool IsProcName(std::string_view s) {
  if (s.empty()) return false;
  enum { kOutside, kPlain, kBracket } st = kOutside;
  bool just_closed = false;
  for (unsigned char c : s) {
    if (c == '\n' || c == '\r' || c == '\'' || c == ';') return false;
    bool closed_now = false;
    switch (st) {
      case kOutside:
        if (IsSpace(c)) return false;
        // A second ] right after a closing one is an escaped bracket, so the name goes on. In
        // [a]]b] the first ] leaves the bracket state, the second enters it again and the last one
        // closes the name.
        if (c == '[' || (c == ']' && just_closed)) {
          st = kBracket;
        } else if (IsLetterOrDigit(c)) {
          st = kPlain;
        }
        break;
      case kPlain:
        if (c == '.') {
          st = kOutside;
        } else if (IsSpace(c)) {
          return false;
        }
        break;
      case kBracket:
        if (c == ']') {
          st = kOutside;
          closed_now = true;
        }
        break;
    }
    just_closed = closed_now;
  }
  return true;
}

// ---- Conn ----

Conn::~Conn() { Close(); }

void Conn::Close() {
  if (net_) net_->Close();
}

std::optional<Route> Conn::Routing() const {
  if (!routed_) return std::nullopt;
  return route_;
}

base::Result<std::unique_ptr<LoggedIn>> Conn::Login(const ConnectParams& p,
                                                    std::unique_ptr<NetConn> net) {
  std::unique_ptr<Conn> c(new Conn());
  c->net_ = std::move(net);
  c->session_ = std::make_unique<Session>(c->net_.get(), p.packet_size);
  // The server sends PRELOGIN and handshake packets of up to 4096 bytes
  // before it knows our packet size; the read buffer must hold them.
  c->session_->buf.ResizePacket(std::max<uint32_t>(4096, p.packet_size));
  c->session_->buf.ResizePacket(p.packet_size);
  c->session_->log_flags = p.log_flags;
  c->session_->buf.SetMaxValueSize(p.max_value_size);
  if (auto r = c->LoginSequence(p); !r) {
    c->Close();
    if (r.error().kind() == base::ErrorKind::kTimeout && p.dial_timeout > base::Duration::zero()) {
      return base::Fail(fmt::format("login timed out: no complete login within the dial timeout "
                                    "of {} ({})",
                                    DurationText(p.dial_timeout), r.error().message()),
                        base::ErrorKind::kTimeout);
    }
    return std::unexpected(r.error());
  }
  // The connect deadline covered the login only; statements set their own.
  if (auto r = c->net_->SetDeadline(std::nullopt); !r) return std::unexpected(r.error());
  return std::unique_ptr<LoggedIn>(std::move(c));
}

base::Result<void> Conn::LoginSequence(const ConnectParams& p) {
  Session& s = *session_;
  if (auto r = SendMessage(s.buf, kPacketPrelogin, false, BuildPrelogin(p)); !r) return r;
  auto mode = ReadPreloginResponse(s.buf, p);
  if (!mode) return std::unexpected(mode.error());
  mode_ = *mode;
  if (mode_ != EncryptMode::kOff) {
    // The handshake reads the socket itself; bytes already taken into the
    // packet buffer would be lost to it (a server speaks only when asked).
    if (s.buf.Buffered() != 0) {
      return base::Fail("invalid PRELOGIN response: data after its final packet",
                        base::ErrorKind::kProtocol);
    }
    auto tls = TlsTransport::Handshake(p, net_.get(), s.buf);
    if (!tls) return std::unexpected(tls.error());
    tls_ = std::move(*tls);
    s.buf.SetTransport(tls_.get());
  }
  std::unique_ptr<Auth> auth;
  std::string sspi;
  // A backslash in the user name, as in DOMAIN\name, selects NTLM. Its first message travels
  // inside LOGIN7, so it has to exist before that is built.
  if (p.user.find('\\') != std::string::npos) {
    auth = std::make_unique<NtlmAuth>(p.user, p.password, p.workstation, base::Clock::Real());
    auto first = auth->InitialBytes();
    if (!first) return std::unexpected(first.error());
    sspi = std::move(*first);
  }
  // Declared after auth and so destroyed before it, which keeps the pointer valid when Free runs
  // on each way out below.
  struct FreeOnExit {
    Auth* a;
    ~FreeOnExit() {
      if (a) a->Free();
    }
  } free_on_exit{auth.get()};
  if (auto r = SendMessage(s.buf, kPacketLogin7, false, BuildLogin7(p, sspi)); !r) return r;
  // Login-only encryption: the whole LOGIN7 message (every packet of it,
  // whatever the packet size, so the password never travels in the clear)
  // went through TLS; the rest of the session is plain.
  if (mode_ == EncryptMode::kLoginOnly) s.buf.SetTransport(net_.get());
  bool acked = false;
  // Each round reads one server response to its end, with a new TokenProcessor. An NTLM challenge
  // is answered during the round and the reply is read in the next one. The limit of 16 ends a
  // login that goes on without an acknowledgement.
  for (int round = 0; !acked && round < 16; ++round) {
    TokenProcessor tp(s);
    for (;;) {
      auto item = tp.Next();
      if (!item) return base::Fail("login error: " + item.error().message(), item.error().kind());
      if (!*item) break;
      if (auto* ack = std::get_if<LoginAck>(&**item)) {
        s.login_ack = *ack;
        // The inner loop keeps going after this, so the rest of the login response isn't left in
        // the buffer for the first statement.
        acked = true;
      } else if (auto* d = std::get_if<Done>(&**item)) {
        if (d->IsError()) {
          Error e = d->GetError();
          return base::Fail(
              "login error: " +
                  (e.Message == "Request failed but didn't provide reason" ? e.Message : e.Text()),
              base::ErrorKind::kServer, e.Number);
        }
      } else if (auto* tok = std::get_if<SspiToken>(&**item)) {
        if (!auth)
          return base::Fail("login error: unexpected SSPI token", base::ErrorKind::kProtocol);
        auto next = auth->NextBytes(tok->bytes);
        if (!next) return std::unexpected(next.error());
        if (!next->empty()) {
          if (auto r = SendMessage(s.buf, kPacketSspi, false, *next); !r) return r;
        }
      }
    }
  }
  if (!acked)
    return base::Fail("login error: no login acknowledgement", base::ErrorKind::kProtocol);
  if (!s.routed_server.empty()) {
    routed_ = true;
    route_ = Route{s.routed_server, s.routed_port};
  }
  return {};
}

// Takes a reader error and settles the connection's fate: an acknowledged cancellation leaves it
// usable, another failure ends it. SQL errors the server reports don't come through here, since
// they leave the stream in step.
base::Error Conn::Classify(const base::Error& e) {
  // An acknowledged cancellation ends the response in step.
  if (e.kind() == base::ErrorKind::kCanceled) return e;
  if (!good_) return e;
  good_ = false;
  if (e.kind() == base::ErrorKind::kTimeout && statement_deadline_ &&
      Now() >= *statement_deadline_) {
    return Expire(e);
  }
  Close();
  if (e.kind() == base::ErrorKind::kClosed && e.message() == "EOF") return BadConnection();
  return e;
}

// Asks the server to stop the statement and waits up to ack_wait_ for its answer. The outcome
// changes just the wording of the error; the connection is closed either way.
base::Error Conn::Expire(const base::Error& cause) {
  Session& s = *session_;
  // The statement's deadline is already over, and without a new one the attention and the reads
  // below would time out at once.
  const base::Time until = Now() + ack_wait_;
  (void)net_->SetDeadline(until);
  // The statement's cancel signal must not break into this wait.
  s.buf.SetInterrupt(nullptr, {});
  bool acked = false;
  if (SendAttention(s.buf)) {
    // The read position may be anywhere inside the old answer; packets are
    // only scanned for the acknowledgement, and the connection goes anyway.
    while (!acked && Now() < until) {
      if (!s.buf.ReadNextPacket()) break;
      acked = EndsWithAttentionAck(s.buf);
    }
  }
  Close();
  return base::Error(
      fmt::format("statement timed out after {} ({}); {}, connection closed",
                  DurationText(statement_timeout_), cause.message(),
                  acked ? "cancelled"
                        : "no cancellation acknowledgement within " + DurationText(ack_wait_)),
      base::ErrorKind::kTimeout);
}

base::Result<void> Conn::ExtendStatementDeadline(base::Duration d) {
  if (!statement_deadline_ || d <= base::Duration::zero()) return {};
  *statement_deadline_ += d;
  return net_->SetDeadline(statement_deadline_);
}

base::Result<void> Conn::ResetSession() {
  if (!good_) return std::unexpected(BadConnection());
  reset_ = true;
  return {};
}

// Writes one request and leaves the answer unread for Exec or Rows. No arguments means a SQL
// batch, otherwise an RPC: a procedure called by name with unnamed parameters, or sp_executesql
// with the text, the declarations and @p1, @p2 and so on. The body is finished before its first
// byte goes out, so a value that can't be converted leaves good_ true.
base::Result<void> Conn::Send(std::string_view text, const std::vector<Value>& args) {
  if (!good_) return std::unexpected(BadConnection());
  Session& s = *session_;
  // One deadline for the whole statement: sending, waiting and reading.
  statement_deadline_ = Now() + statement_timeout_;
  if (auto r = net_->SetDeadline(statement_deadline_); !r) return r;
  std::string body;
  // The headers come first: 22 is their total length and 18 the length of the one header in them,
  // 22 less the 4 bytes of the total. That header is type 2, with the transaction id (8 bytes) and
  // a request count of 1.
  PutU32(body, 22);
  PutU32(body, 18);
  PutU16(body, 2);
  PutU64(body, s.tranid);
  PutU32(body, 1);
  s.Log(kLogSQL, text);
  bool reset = reset_;
  reset_ = false;
  uint8_t type;
  if (args.empty()) {
    type = kPacketSqlBatch;
    body += Utf16(text);
  } else {
    type = kPacketRpc;
    std::vector<Param> params;
    const bool proc = IsProcName(text);
    std::string decl;
    for (size_t i = 0; i < args.size(); ++i) {
      auto prm = MakeParam(args[i], s.login_ack.TDSVersion);
      if (!prm) return std::unexpected(prm.error());
      // A procedure's arguments have no names and bind by position. For statement text, decl grows
      // to @p1 with its type, a comma, @p2 with its type, and so on.
      if (!proc) {
        prm->Name = "@p" + std::to_string(i + 1);
        if (!decl.empty()) decl += ",";
        decl += prm->Name + " " + MakeDecl(prm->ti);
      }
      s.Log(kLogParams, base::Sprintf("\t%s\t%s", prm->Name, args[i].DebugString()));
      params.push_back(std::move(*prm));
    }
    if (proc) {
      std::string name = Utf16(text);
      PutU16(body, uint16_t(name.size() / 2));
      body += name;
    } else {
      // 0xFFFF stands where a name length would be and says that a procedure number follows.
      PutU16(body, 0xFFFF);
      PutU16(body, 10);  // sp_executesql
      auto t = MakeParam(Value::Text(text), s.login_ack.TDSVersion);
      auto d = MakeParam(Value::Text(decl), s.login_ack.TDSVersion);
      if (!t) return std::unexpected(t.error());
      if (!d) return std::unexpected(d.error());
      // sp_executesql takes its statement and declarations by position, so these two go ahead of
      // the values.
      params.insert(params.begin(), {std::move(*t), std::move(*d)});
    }
    PutU16(body, 0);  // option flags
    for (const auto& prm : params) {
      std::string name = Utf16(prm.Name);
      body.push_back(char(name.size() / 2));
      body += name;
      body.push_back(char(prm.Flags));
      WriteTypeInfo(body, prm.ti);
      WriteValue(body, prm);
    }
  }
  // After a failed write the server may have part of a message, and nothing sent later would line
  // up, so the connection ends here.
  if (auto r = SendMessage(s.buf, type, reset, body); !r) {
    good_ = false;
    Close();
    if (r.error().kind() == base::ErrorKind::kTimeout) {
      return base::Fail(fmt::format("statement timed out after {} while sending it ({}); "
                                    "connection closed",
                                    DurationText(statement_timeout_), r.error().message()),
                        base::ErrorKind::kTimeout);
    }
    const char* what = type == kPacketRpc ? "RPC" : "SQL Batch";
    s.Log(kLogErrors, base::Sprintf(type == kPacketRpc ? "Failed to send Rpc with %v"
                                                       : "Failed to send SqlBatch with %v",
                                    r.error().message()));
    return base::Fail(base::Sprintf("failed to send %s: %v", what, r.error().message()),
                      r.error().kind());
  }
  return {};
}

// Makes no round trip; the statement is just the text and a pointer to this connection, which must
// outlive it.
base::Result<Stmt> Conn::Prepare(std::string_view text) {
  std::string_view t = text;
  while (!t.empty() &&
         (t.front() == ' ' || t.front() == '\t' || t.front() == '\n' || t.front() == '\r'))
    t.remove_prefix(1);
  if (t.size() >= 10) {
    std::string head(t.substr(0, 10));
    for (char& ch : head) ch = char(std::toupper(static_cast<unsigned char>(ch)));
    if (head == "INSERTBULK") {
      return base::Fail("mssql: bulk copy (INSERTBULK) is not supported",
                        base::ErrorKind::kInvalidArgument);
    }
  }
  return Stmt(this, std::string(text));
}

base::Result<std::unique_ptr<Rows>> Stmt::Query(const std::vector<Value>& args) {
  return conn_->Query(text_, args);
}
base::Result<uint64_t> Stmt::Exec(const std::vector<Value>& args) {
  return conn_->Exec(text_, args);
}

base::Result<void> Conn::Ping() {
  auto r = Exec("select 1;", {});
  if (!r) return std::unexpected(r.error());
  return {};
}

base::Result<uint64_t> Conn::Exec(std::string_view text, const std::vector<Value>& args) {
  if (auto r = Send(text, args); !r) return std::unexpected(r.error());
  bool reader_failed = false;
  auto sum = ProcessResponse(*session_, nullptr, &reader_failed);
  // An error the server reported leaves the connection good; a failure of the reader itself goes
  // through Classify.
  if (!sum) return std::unexpected(reader_failed ? Classify(sum.error()) : sum.error());
  return sum->rows_affected;
}

base::Result<std::unique_ptr<Rows>> Conn::Query(std::string_view text,
                                                const std::vector<Value>& args) {
  if (auto r = Send(text, args); !r) return std::unexpected(r.error());
  std::unique_ptr<Rows> rows(new Rows(this));
  // On failure the Rows object is destroyed here, and its Close reads off what is left of the
  // response.
  if (auto r = rows->Start(); !r) return std::unexpected(r.error());
  return rows;
}

// ---- Rows ----

Rows::Rows(Conn* c) : conn_(c) { tp_ = std::make_unique<TokenProcessor>(c->session(), &cancel_); }

Rows::~Rows() { (void)Close(); }

std::vector<std::string> Rows::ColumnNames() const {
  std::vector<std::string> out;
  for (const auto& c : cols_) out.push_back(c.ColName);
  return out;
}

// Reads ahead to the first column list, so that names are known before Next is called. Counts from
// statements without rows are passed over, and an answer with no result set ends here with success
// and no columns.
base::Result<void> Rows::Start() {
  for (;;) {
    auto item = tp_->Next();
    if (!item) {
      // Set before the object can be destroyed, so that Close doesn't read from a failed stream.
      ended_ = true;
      return std::unexpected(conn_->Classify(item.error()));
    }
    if (!*item) {
      ended_ = true;
      return {};
    }
    if (auto* c = std::get_if<tds::Columns>(&**item)) {
      cols_ = c->columns;
      return {};
    }
    if (auto* d = std::get_if<Done>(&**item)) {
      if (d->IsError()) {
        Error e = d->GetError();
        (void)Close();
        return std::unexpected(e.ToError());
      }
    }
  }
}

// False means the end of the first result set. Later sets are not delivered: the next column list
// sets next_set_, further calls stop at the check near the top, and Close discards the remaining
// rows.
base::Result<bool> Rows::Next(std::vector<Value>& dest) {
  if (!conn_->Good()) return std::unexpected(BadConnection());
  if (next_set_ || ended_) return false;
  for (;;) {
    auto item = tp_->Next();
    if (!item) {
      ended_ = true;
      return std::unexpected(conn_->Classify(item.error()));
    }
    if (!*item) {
      ended_ = true;
      return false;
    }
    if (auto* r = std::get_if<RowRef>(&**item)) {
      // Trading buffers copies nothing; the reader overwrites every column
      // of the next row. Only same-sized ones, as it indexes by column.
      if (dest.size() == r->values->size()) {
        dest.swap(*r->values);
      } else {
        dest = *r->values;
      }
      return true;
    }
    if (std::get_if<tds::Columns>(&**item)) {
      next_set_ = true;
      return false;
    }
    if (auto* d = std::get_if<Done>(&**item)) {
      // ended_ stays false, as tokens may follow the error and Close still has to read them.
      if (d->IsError()) return std::unexpected(d->GetError().ToError());
    }
  }
}

// Brings the connection back to a state where the next Send can start: a response not read to its
// end is cancelled, and its remaining tokens are read and dropped.
base::Result<void> Rows::Close() {
  if (closed_) return {};
  closed_ = true;
  if (ended_) return {};
  cancel_.Fire();
  for (;;) {
    auto item = tp_->Next();
    if (!item) {
      ended_ = true;
      // The acknowledged cancellation is the result asked for, so it counts as success.
      if (item.error().kind() == base::ErrorKind::kCanceled) return {};
      return std::unexpected(conn_->Classify(item.error()));
    }
    if (!*item) break;
  }
  ended_ = true;
  return {};
}

}  // namespace zi::tds
