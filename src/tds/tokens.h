// The token stream of server responses: the session state the reader
// updates, the items it produces, and the reader itself.
//
// Reader design: a TokenProcessor decodes one response on the caller's
// thread, one item per Next call, instead of on a reader task feeding a
// queue. The observable behaviour is the same: read-ahead is bounded (at most
// the packet being decoded), errors arrive in stream order and end the
// response, a cancellation sends ATTENTION and drains until the server
// acknowledges it. Decoding in place avoids a thread hand-off per item, which
// would cost more than decoding a row of the query-statistics shape, and lets
// a row refer to values owned by the processor (no allocation per row).
//
// Thread-safety: a Session and its TokenProcessor are used by one thread at
// a time. The cancellation Signal may be fired from any thread.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/signal.h"
#include "tds/errors.h"
#include "tds/packet.h"
#include "tds/types.h"

namespace zi::tds {

// Bits of the connection string's `log` key.
enum LogFlag : uint64_t {
  kLogErrors = 1,
  kLogMessages = 2,
  kLogRows = 4,
  kLogSQL = 8,
  kLogParams = 16,
  kLogTransaction = 32,
  kLogDebug = 64,
};

// Where diagnostic lines go. The agent connects this to its process-wide
// logger; empty drops them.
using LogFunc = std::function<void(std::string_view line)>;

struct ColumnStruct {
  uint32_t UserType = 0;
  uint16_t Flags = 0;
  std::string ColName;
  TypeInfo ti;
};

struct LoginAck {
  uint8_t Interface = 0;
  uint32_t TDSVersion = 0;
  std::string ProgName;
  uint32_t ProgVer = 0;
};

enum DoneStatus : uint16_t {
  kDoneMore = 0x0001,
  kDoneError = 0x0002,
  kDoneCount = 0x0010,
  kDoneAttn = 0x0020,
  kDoneSrvError = 0x0100,
};

enum Token : uint8_t {
  kTokenReturnStatus = 0x79,
  kTokenColMetadata = 0x81,
  kTokenOrder = 0xA9,
  kTokenError = 0xAA,
  kTokenInfo = 0xAB,
  kTokenReturnValue = 0xAC,
  kTokenLoginAck = 0xAD,
  kTokenFeatureExtAck = 0xAE,
  kTokenRow = 0xD1,
  kTokenNbcRow = 0xD2,
  kTokenEnvChange = 0xE3,
  kTokenSSPI = 0xED,
  kTokenFedAuthInfo = 0xEE,
  kTokenDone = 0xFD,
  kTokenDoneProc = 0xFE,
  kTokenDoneInProc = 0xFF,
};

// "tokenDone", "tokenRow", ..., or "token(N)" for other values.
std::string TokenName(uint8_t token);

// ERROR tokens kept per response; a flood of them is counted, not stored.
inline constexpr size_t kMaxErrorsKept = 16;

// A completion record (DONE, DONEPROC or DONEINPROC, see `token`).
struct Done {
  uint8_t token = kTokenDone;
  uint16_t Status = 0;
  uint16_t CurCmd = 0;
  uint64_t RowCount = 0;
  std::vector<Error> errors;  // the response's errors so far; empty for DONEINPROC
  // Errors of the response left out of `errors` (at most kMaxErrorsKept are
  // kept: the first ones and always the latest).
  uint64_t errors_omitted = 0;

  bool IsError() const { return (Status & kDoneError) != 0 || !errors.empty(); }
  // The last error of the list, or one with "Request failed but didn't
  // provide reason" when the list is empty.
  Error GetError() const;
};

struct ReturnStatus {
  int32_t value = 0;
};
struct Columns {
  std::vector<ColumnStruct> columns;
};
struct Order {
  std::vector<uint16_t> columns;
};
struct FeatureExtAck {
  std::map<uint8_t, std::string> features;  // feature id -> data (known ids only)
};
// The values of one row, in column order. Owned by the TokenProcessor and
// valid until its next Next call. A reader may take them by swapping in a
// vector of the same size (the processor overwrites every column).
struct RowRef {
  std::vector<Value>* values = nullptr;
};
struct SspiToken {
  std::string bytes;
};
struct FedAuthInfo {
  std::string STSURL;
  std::string ServerSPN;
};

using Item = std::variant<ReturnStatus, Columns, Order, LoginAck, FeatureExtAck, RowRef, Done,
                          SspiToken, FedAuthInfo>;

// Per-connection state shared by the login step and the statements.
struct Session {
  Session(Transport* transport, uint16_t packet_size) : buf(transport, packet_size) {}

  PacketBuffer buf;
  uint64_t log_flags = 0;
  LogFunc log;
  LoginAck login_ack;
  std::string database;
  std::string partner;
  std::vector<ColumnStruct> columns;
  uint64_t tranid = 0;
  std::string routed_server;
  uint16_t routed_port = 0;
  int32_t* return_status = nullptr;  // where the next RETURNSTATUS goes, when set

  void Log(uint64_t flag, std::string_view line) const {
    if ((log_flags & flag) != 0 && log) log(line);
  }
  void Warn(std::string_view line) const {
    if (log) log(line);
  }
};

// Output parameters registered by the caller: name (without its leading
// '@') -> value, filled from RETURNVALUE tokens.
using OutParams = std::map<std::string, Value>;

// Reads one response.
class TokenProcessor {
 public:
  // `cancel` (optional) cancels the request: ATTENTION is sent and the
  // response drained. Both pointers are borrowed for the processor's life.
  explicit TokenProcessor(Session& session, const base::Signal* cancel = nullptr,
                          OutParams* outs = nullptr);
  ~TokenProcessor();
  TokenProcessor(const TokenProcessor&) = delete;
  TokenProcessor& operator=(const TokenProcessor&) = delete;

  // The next item; nullopt at the end of the response. An error ends the
  // response: StreamErrors, transport errors ("EOF" at an unexpected end),
  // "SQL Server had internal error", "unexpected packet type in reply: got
  // %d, expected %d", "unknown token type returned: %s", and after a
  // cancellation "context canceled" (kind kCanceled) or "did not get
  // cancellation confirmation from the server".
  base::Result<std::optional<Item>> Next();

 private:
  base::Result<std::optional<Item>> NextRaw();
  base::Result<std::optional<Item>> Drain(base::Result<std::optional<Item>> first);
  base::Result<void> SendAttentionOnce();
  std::optional<Item> ReadToken(uint8_t token);
  void ReadColMetadata(Columns& out);
  void ReadRow(bool nbc);
  Error ReadErrorBody();
  void ReadColumnValue(size_t i);
  void ReadEnvChange();
  void ReadReturnValue();

  Session& s_;
  const base::Signal* cancel_;
  OutParams* outs_;
  bool started_ = false;
  bool ended_ = false;
  bool attention_sent_ = false;
  bool second_response_ = false;
  std::vector<Error> errors_;
  uint64_t errors_omitted_ = 0;
  bool have_columns_ = false;
  std::vector<ColumnStruct> columns_;
  std::vector<Value> row_;
};

// Walks a whole response: rows affected (sum of the counts of DONE and
// DONEINPROC records that carry one), the last row, and the first error of a
// failed completion record (returned after the response has been read).
struct ResponseSummary {
  uint64_t rows_affected = 0;
  std::vector<Value> last_row;
};
// `reader_failed` (optional) tells the reader's own failures (a broken
// stream, the network, a cancellation) from a server's error.
base::Result<ResponseSummary> ProcessResponse(Session& s, const base::Signal* cancel = nullptr,
                                              bool* reader_failed = nullptr);

}  // namespace zi::tds
