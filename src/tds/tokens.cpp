/*
 * Decodes the token stream of a server response into items, handed out one per call to Next.
 * NextRaw reads the first packet and then dispatches on token bytes; some tokens yield an item,
 * others only update the Session or the list of errors that leaves with a later DONE. Rows are
 * decoded against the latest column metadata into one reused buffer. Decoding failures travel as
 * exceptions up to NextRaw, which turns them into a Result and ends the processor. After an
 * ATTENTION, Drain discards items until the server confirms it. ProcessResponse runs this loop to
 * the end and returns a summary.
 */
#include "tds/tokens.h"

#include <fmt/format.h>

#include <charconv>

#include "tds/connparams.h"
#include "tds/wire.h"

namespace zi::tds {
namespace {

// A token whose length field disagrees with what it holds leaves the reader
// out of step with the stream.
void CheckTokenLength(std::string_view token, size_t declared, size_t actual) {
  if (declared != actual) {
    ThrowStreamError(fmt::format("{} token length {} disagrees with its content of {} bytes", token,
                                 declared, actual));
  }
}

// Bounds-checked reads over the body of one ENVCHANGE token.
class BodyReader {
 public:
  // Keeps a bare pointer into b, so the string must outlive the reader and stay unchanged. The
  // spans from Bytes and BVarByte point into it as well.
  explicit BodyReader(const std::string& b)
      : p_(reinterpret_cast<const uint8_t*>(b.data())), n_(b.size()) {}
  bool Done() const { return pos_ >= n_; }
  uint8_t Byte() {
    Need(1);
    return p_[pos_++];
  }
  uint16_t U16() {
    Need(2);
    uint16_t v = GetU16(p_ + pos_);
    pos_ += 2;
    return v;
  }
  uint32_t U32() {
    Need(4);
    uint32_t v = GetU32(p_ + pos_);
    pos_ += 4;
    return v;
  }
  std::span<const uint8_t> Bytes(size_t k) {
    Need(k);
    auto s = std::span<const uint8_t>(p_ + pos_, k);
    pos_ += k;
    return s;
  }
  // Lengths count UTF-16 units, so a length of 6 consumes 12 bytes.
  std::string Text(size_t chars) {
    std::string out;
    AppendUtf16LeAsUtf8(Bytes(chars * 2), out);
    return out;
  }
  std::string BVarChar() { return Text(Byte()); }
  std::string UsVarChar() { return Text(U16()); }
  std::span<const uint8_t> BVarByte() { return Bytes(Byte()); }

 private:
  void Need(size_t k) {
    // pos_ never passes n_, so the subtraction cannot wrap, whereas pos_ + k might with a length
    // taken from the wire.
    if (n_ - pos_ < k) ThrowStreamError("ENVCHANGE record is longer than its token");
  }
  const uint8_t* p_;
  size_t n_;
  size_t pos_ = 0;
};

std::string HexOf(uint64_t v) { return fmt::format("{:x}", v); }

}  // namespace

std::string TokenName(uint8_t token) {
  switch (token) {
    case kTokenReturnStatus:
      return "tokenReturnStatus";
    case kTokenColMetadata:
      return "tokenColMetadata";
    case kTokenOrder:
      return "tokenOrder";
    case kTokenError:
      return "tokenError";
    case kTokenInfo:
      return "tokenInfo";
    case kTokenReturnValue:
      return "tokenReturnValue";
    case kTokenLoginAck:
      return "tokenLoginAck";
    case kTokenFeatureExtAck:
      return "tokenFeatureExtAck";
    case kTokenRow:
      return "tokenRow";
    case kTokenNbcRow:
      return "tokenNbcRow";
    case kTokenEnvChange:
      return "tokenEnvChange";
    case kTokenSSPI:
      return "tokenSSPI";
    case kTokenFedAuthInfo:
      return "tokenFedAuthInfo";
    case kTokenDone:
      return "tokenDone";
    case kTokenDoneProc:
      return "tokenDoneProc";
    case kTokenDoneInProc:
      return "tokenDoneInProc";
    default:
      // fmt prints a uint8_t as a number, so an unlisted token shows its decimal value.
      return fmt::format("token({})", token);
  }
}

Error Done::GetError() const {
  // The latest error is the one reported. A DONE can signal failure without any ERROR token before
  // it, hence the fixed text below.
  if (!errors.empty()) return errors.back();
  Error e;
  e.Message = "Request failed but didn't provide reason";
  return e;
}

TokenProcessor::TokenProcessor(Session& session, const base::Signal* cancel, OutParams* outs)
    : s_(session), cancel_(cancel), outs_(outs) {
  // Lets the buffer send ATTENTION while it is blocked waiting for a packet, when Next cannot look
  // at cancel_. The callback captures this, so the destructor has to unregister it.
  if (cancel_ != nullptr) {
    s_.buf.SetInterrupt(cancel_, [this] { return SendAttentionOnce(); });
  }
}

TokenProcessor::~TokenProcessor() { s_.buf.SetInterrupt(nullptr, {}); }

base::Result<void> TokenProcessor::SendAttentionOnce() {
  if (attention_sent_) return {};
  // Set before the send, so that a failed attempt is not repeated and Next and the buffer's
  // callback cannot both send one.
  attention_sent_ = true;
  return SendAttention(s_.buf);
}

base::Result<std::optional<Item>> TokenProcessor::Next() {
  // An empty optional means the end of the response, and further calls repeat it. A signal that
  // fires after the final DONE was returned therefore sends nothing.
  if (ended_) return std::optional<Item>();
  // Checked before reading, because a packet that is already buffered would be decoded without any
  // wait in which the callback could run.
  if (cancel_ != nullptr && cancel_->Fired() && !attention_sent_) {
    if (auto r = SendAttentionOnce(); !r) {
      ended_ = true;
      return std::unexpected(r.error());
    }
  }
  if (attention_sent_) return Drain(NextRaw());
  auto item = NextRaw();
  // ATTENTION may have gone out while this item was being read.
  if (attention_sent_) return Drain(std::move(item));
  return item;
}

base::Result<std::optional<Item>> TokenProcessor::Drain(base::Result<std::optional<Item>> item) {
  // A read error ends the drain at once; a DONE with kDoneAttn ends it as "context canceled".
  // Other items, rows included, are dropped.
  for (;;) {
    if (!item) {
      ended_ = true;
      return item;
    }
    if (!item->has_value()) {
      // The final DONE of a response sets ended_, so the NextRaw after it returns empty and leads
      // here. That is accepted once; a second response without the acknowledgement is a protocol
      // error.
      if (second_response_) {
        ended_ = true;
        return base::Fail("did not get cancellation confirmation from the server",
                          base::ErrorKind::kProtocol);
      }
      // The acknowledgement may come as a response of its own.
      second_response_ = true;
      // Makes NextRaw start over with ReadNextPacket. The errors are cleared so that those of the
      // first response do not show up in the second.
      started_ = false;
      ended_ = false;
      errors_.clear();
      errors_omitted_ = 0;
    } else if (auto* d = std::get_if<Done>(&**item); d != nullptr && (d->Status & kDoneAttn) != 0) {
      ended_ = true;
      return base::Fail("context canceled", base::ErrorKind::kCanceled);
    }
    item = NextRaw();
  }
}

base::Result<std::optional<Item>> TokenProcessor::NextRaw() {
  if (ended_) return std::optional<Item>();
  if (!started_) {
    // Only the first packet is requested and type-checked here; the byte readers fetch later
    // packets of the message themselves.
    started_ = true;
    if (auto r = s_.buf.ReadNextPacket(); !r) {
      ended_ = true;
      s_.Log(kLogErrors, fmt::format("ERROR: BeginRead failed {}", r.error().message()));
      return std::unexpected(r.error());
    }
    if (s_.buf.read_type() != kPacketReply) {
      ended_ = true;
      std::string msg = fmt::format("unexpected packet type in reply: got {}, expected {}",
                                    s_.buf.read_type(), static_cast<int>(kPacketReply));
      s_.Log(kLogErrors, "ERROR: Intercepted panic " + msg);
      return base::Fail(msg, base::ErrorKind::kProtocol);
    }
  }
  try {
    for (;;) {
      uint8_t token = s_.buf.Byte();
      if ((s_.log_flags & kLogDebug) != 0) s_.Log(kLogDebug, "got token " + TokenName(token));
      std::optional<Item> item = ReadToken(token);
      if (item.has_value()) return item;
      if (ended_) return std::optional<Item>();
    }
  } catch (const ReadFailure& f) {
    // After a failed decode the position in the stream can no longer be relied on, so nothing more
    // is read.
    ended_ = true;
    s_.Log(kLogErrors, "ERROR: Intercepted panic " + f.error.message());
    return std::unexpected(f.error);
  }
}

std::optional<Item> TokenProcessor::ReadToken(uint8_t token) {
  PacketBuffer& r = s_.buf;
  switch (token) {
    case kTokenReturnStatus: {
      ReturnStatus rs{static_cast<int32_t>(r.U32())};
      return rs;
    }
    case kTokenColMetadata: {
      Columns cols;
      ReadColMetadata(cols);
      columns_ = cols.columns;
      // Kept apart from columns_ being empty, since metadata with no columns also permits rows.
      have_columns_ = true;
      s_.columns = cols.columns;
      // ReadRow writes by index, so row_ must match columns_ before the first row arrives.
      row_.resize(columns_.size());
      return cols;
    }
    case kTokenOrder: {
      uint16_t len = r.U16();
      Order o;
      o.columns.reserve(len / 2);
      // The length is in bytes, two per column: 5 gives two columns and one leftover byte, which
      // is skipped to stay in step with the stream.
      for (uint16_t i = 0; i < len / 2; ++i) o.columns.push_back(r.U16());
      if (len % 2 != 0) r.Skip(1);
      return o;
    }
    case kTokenError: {
      Error e = ReadErrorBody();
      if ((s_.log_flags & kLogDebug) != 0)
        s_.Log(kLogDebug, fmt::format("got ERROR {} {}", e.Number, e.Message));
      s_.Log(kLogErrors, e.Message);
      // Bounds the memory that a long run of errors can take. No item is returned; the errors wait
      // for a DONE or DONEPROC.
      if (errors_.size() < kMaxErrorsKept) {
        errors_.push_back(std::move(e));
      } else {
        errors_.back() = std::move(e);  // the latest is the one callers report
        ++errors_omitted_;
      }
      return std::nullopt;
    }
    case kTokenInfo: {
      Error e = ReadErrorBody();
      if ((s_.log_flags & kLogDebug) != 0)
        s_.Log(kLogDebug, fmt::format("got INFO {} {}", e.Number, e.Message));
      s_.Log(kLogMessages, e.Message);
      return std::nullopt;
    }
    case kTokenReturnValue:
      ReadReturnValue();
      return std::nullopt;
    case kTokenLoginAck: {
      uint16_t length = r.U16();
      LoginAck a;
      a.Interface = r.Byte();
      a.TDSVersion = r.U32BE();
      uint8_t units = r.Byte();
      r.UCS2(size_t(units) * 2, a.ProgName);
      a.ProgVer = r.U32BE();
      // The fixed part is 1 + 4 + 1 + 4 = 10 bytes, so a 20-unit program name requires a length of
      // 50.
      CheckTokenLength("LOGINACK", length, 10 + 2 * size_t(units));
      return a;
    }
    case kTokenFeatureExtAck: {
      FeatureExtAck ack;
      uint64_t total = 0;
      for (;;) {
        uint8_t id = r.Byte();
        if (id == 0xFF) break;
        uint32_t len = r.U32();
        total += len;
        // The cap applies to the sum and is tested before the data is read: lengths of 40,000 and
        // 30,000 fail at the second, as 70,000 exceeds 65,536. The 64-bit total keeps large 32-bit
        // lengths from wrapping.
        if (total > kMaxLoginTokenBytes) {
          ThrowStreamError(fmt::format(
              "FEATUREEXTACK announces {} bytes of feature data, more than the 64 KiB cap", total));
        }
        if (id == 0x02) {  // FEDAUTH
          std::string data;
          r.ReadAppend(data, len);
          ack.features[id] = std::move(data);
        } else {
          r.Skip(len);
        }
      }
      return ack;
    }
    case kTokenRow:
    case kTokenNbcRow:
      // Without metadata the row would consume nothing and its value bytes would be taken for
      // tokens.
      if (!have_columns_) ThrowStreamError("row before any column metadata");
      ReadRow(token == kTokenNbcRow);
      // Points at the shared row buffer, which the next row overwrites, so a caller that keeps the
      // values must copy them before calling Next again.
      return RowRef{&row_};
    case kTokenEnvChange:
      ReadEnvChange();
      return std::nullopt;
    case kTokenSSPI: {
      SspiToken t;
      r.ReadAppend(t.bytes, r.U16());
      // The server now waits for the client's answer and sends no DONE, so reading on would block.
      ended_ = true;
      return t;
    }
    case kTokenFedAuthInfo: {
      uint32_t len = r.U32();
      if (len > kMaxLoginTokenBytes) {
        ThrowStreamError(fmt::format("FEDAUTHINFO of {} bytes is larger than the 64 KiB cap", len));
      }
      std::string body;
      r.ReadAppend(body, len);
      ended_ = true;
      FedAuthInfo info;
      // CountOfInfoIDs, then (id, length, offset) triples; offsets count
      // from the start of the count.
      if (body.size() >= 4) {
        uint32_t count = GetU32(body, 0);
        // Entries take 9 bytes each, and the loop stops at the first that does not fit: a 22-byte
        // body holds two (4 + 18), however large the count.
        for (uint32_t i = 0; i < count && 4 + size_t(i) * 9 + 9 <= body.size(); ++i) {
          size_t e = 4 + size_t(i) * 9;
          uint8_t id = static_cast<uint8_t>(body[e]);
          uint32_t dlen = GetU32(body, e + 1);
          uint32_t doff = GetU32(body, e + 5);
          // Testing the offset first keeps the subtraction from wrapping, and no sum of two 32-bit
          // values is formed that could overflow.
          if (doff > body.size() || dlen > body.size() - doff)
            ThrowStreamError("Invalid FEDAUTHINFO offset");
          std::string text;
          AppendUtf16LeAsUtf8(std::span<const uint8_t>(
                                  reinterpret_cast<const uint8_t*>(body.data()) + doff, dlen & ~1u),
                              text);
          if (id == 0x01) info.STSURL = std::move(text);
          if (id == 0x02) info.ServerSPN = std::move(text);
        }
      }
      return info;
    }
    case kTokenDone:
    case kTokenDoneProc:
    case kTokenDoneInProc: {
      Done d;
      d.token = token;
      d.Status = r.U16();
      d.CurCmd = r.U16();
      d.RowCount = r.U64();
      // A DONEINPROC neither ends the response nor carries errors; they stay in errors_ for the
      // DONEPROC or DONE that follows.
      if (token != kTokenDoneInProc) {
        if ((s_.log_flags & kLogDebug) != 0)
          s_.Log(kLogDebug, fmt::format("got DONE or DONEPROC status={}", d.Status));
        if ((d.Status & kDoneSrvError) != 0)
          throw ReadFailure{base::Error("SQL Server had internal error", base::ErrorKind::kServer)};
        // Copied and not cleared, so a later DONE in the same response carries these errors again.
        d.errors = errors_;
        d.errors_omitted = errors_omitted_;
        if ((d.Status & kDoneMore) == 0) ended_ = true;
      }
      if ((s_.log_flags & kLogRows) != 0 && (d.Status & kDoneCount) != 0) {
        s_.Log(kLogRows, fmt::format("({} row(s) affected)\n", d.RowCount));
      }
      return d;
    }
    default:
      throw ReadFailure{base::Error("unknown token type returned: " + TokenName(token),
                                    base::ErrorKind::kProtocol)};
  }
}

void TokenProcessor::ReadColMetadata(Columns& out) {
  PacketBuffer& r = s_.buf;
  uint16_t count = r.U16();
  // This value means that there is no metadata, not 65,535 columns, so out stays empty.
  if (count == 0xFFFF) return;
  // Grow as columns arrive rather than trusting the count up front, so a
  // bogus count cannot make us allocate for columns that never come.
  for (uint16_t i = 0; i < count; ++i) {
    ColumnStruct& c = out.columns.emplace_back();
    c.UserType = r.U32();
    c.Flags = r.U16();
    ReadTypeInfoRaw(r, c.ti);
    c.ColName = r.BVarChar();
  }
}

namespace {

// A stream error of a value, told with the column it belongs to.
[[noreturn]] void ThrowForColumn(const ReadFailure& f, const ColumnStruct& c) {
  // Other failures, such as those of the transport, are not about the column and pass through
  // unchanged.
  if (!IsStreamError(f.error)) throw f;
  std::string type;
  // MakeDecl can reject a type it cannot describe. The type byte is shown then, so the original
  // error is not lost.
  try {
    type = MakeDecl(c.ti);
  } catch (const base::Fault&) {
    type = fmt::format("type {:#04x}", c.ti.TypeId);
  }
  std::string_view detail = f.error.message();
  // Keeps the prefix from appearing twice in the new message. The cut is by length alone, so it
  // relies on stream errors beginning with exactly this text.
  detail.remove_prefix(std::string_view("Invalid TDS stream: ").size());
  ThrowStreamError(fmt::format("column {} ({}): {}", GoQuote(c.ColName), type, detail));
}

}  // namespace

// i must be below columns_.size(), the size row_ was given when the metadata arrived.
void TokenProcessor::ReadColumnValue(size_t i) {
  try {
    ReadValueRaw(s_.buf, columns_[i].ti, row_[i]);
  } catch (const ReadFailure& f) {
    ThrowForColumn(f, columns_[i]);
  }
}

void TokenProcessor::ReadRow(bool nbc) {
  PacketBuffer& r = s_.buf;
  size_t n = columns_.size();
  if (!nbc) {
    for (size_t i = 0; i < n; ++i) ReadColumnValue(i);
    return;
  }
  // Sized for the largest column count a 16-bit field can hold, so the ReadFull below cannot
  // overrun it.
  uint8_t bitmap[(65535 + 7) / 8];
  size_t bytes = (n + 7) / 8;
  r.ReadFull(bitmap, bytes);
  for (size_t i = 0; i < n; ++i) {
    // Bits run from the lowest up: with 10 columns the bitmap has 2 bytes, and column 9 is bit 1
    // of the second.
    if ((bitmap[i / 8] >> (i % 8)) & 1) {
      // A null column has no bytes in the stream. Only kind changes, so the Value may still hold
      // other data from an earlier row.
      row_[i].kind = ValueKind::kNull;
    } else {
      ReadColumnValue(i);
    }
  }
}

Error TokenProcessor::ReadErrorBody() {
  PacketBuffer& r = s_.buf;
  uint16_t length = r.U16();
  Error e;
  e.Number = static_cast<int32_t>(r.U32());
  e.State = r.Byte();
  e.Class = r.Byte();
  size_t units = r.U16();
  r.UCS2(units * 2, e.Message);
  size_t server_units = r.Byte();
  r.UCS2(server_units * 2, e.ServerName);
  size_t proc_units = r.Byte();
  r.UCS2(proc_units * 2, e.ProcName);
  e.LineNo = static_cast<int32_t>(r.U32());
  // The fixed fields take 4 + 1 + 1 + 2 + 1 + 1 + 4 = 14 bytes. A 5-unit message with a 3-unit
  // server name and no procedure name must announce 30.
  CheckTokenLength("ERROR/INFO", length, 14 + 2 * (units + server_units + proc_units));
  return e;
}

void TokenProcessor::ReadReturnValue() {
  PacketBuffer& r = s_.buf;
  // Fields that are not used still have to be consumed, in wire order, to reach the type and the
  // value.
  r.U16();  // ordinal
  std::string name = r.BVarChar();
  r.Byte();  // status
  r.U32();   // user type
  r.U16();   // flags
  TypeInfo ti;
  ReadTypeInfoRaw(r, ti);
  Value v;
  // Decoded even when nobody asked for it, because the next token starts only after the value.
  ReadValueRaw(r, ti, v);
  if (outs_ != nullptr && !name.empty()) {
    // Drops the first character of the name, so "@total" finds the entry "total". Values without
    // an entry in outs_ are discarded.
    auto it = outs_->find(name.substr(1));
    if (it != outs_->end()) it->second = std::move(v);
  }
}

void TokenProcessor::ReadEnvChange() {
  PacketBuffer& r = s_.buf;
  uint16_t size = r.U16();
  std::string body;
  // Taking the whole body first means that a malformed record cannot read into the next token, and
  // that leaving the loop early keeps the stream in step.
  r.ReadAppend(body, size);
  BodyReader b(body);
  while (!b.Done()) {
    uint8_t type = b.Byte();
    switch (type) {
      case 1:  // database
        s_.database = b.BVarChar();
        b.BVarChar();
        break;
      case 2:
      case 3:
      case 5:
      case 6:
      case 13:
      case 19: {
        std::string v = b.BVarChar();
        // The old value is of no interest but must be consumed, as the next record starts right
        // behind it.
        b.BVarChar();
        if (type == 13) s_.partner = std::move(v);
        break;
      }
      case 4: {  // packet size
        std::string v = b.BVarChar();
        b.BVarChar();
        int size_value = 0;
        auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), size_value);
        // The whole text must be a number: "4096x" parses as 4096 but leaves ptr short of the end
        // and is rejected, as is an empty text.
        if (ec != std::errc() || ptr != v.data() + v.size()) {
          std::string reason =
              ec == std::errc::result_out_of_range ? "value out of range" : "invalid syntax";
          ThrowStreamError(
              fmt::format("Invalid Packet size value returned from server ({}): strconv.Atoi: "
                          "parsing \"{}\": {}",
                          v, v, reason));
        }
        // The protocol allows 512..32767; keeping to it bounds the buffers a
        // server can make us allocate.
        if (size_value < 512) size_value = 512;
        if (size_value > 32767) size_value = 32767;
        r.ResizePacket(static_cast<uint32_t>(size_value));
        break;
      }
      case 7: {  // SQL collation
        auto v = b.BVarByte();
        // Only the size is checked; the collation itself is not stored.
        if (v.size() != 5)
          ThrowStreamError(
              fmt::format("Invalid SQL Collation size value returned from server: {}", v.size()));
        b.BVarByte();
        break;
      }
      case 8: {  // begin transaction
        auto v = b.BVarByte();
        // GetU64 reads 8 bytes, so a shorter value must be stopped here.
        if (v.size() != 8)
          ThrowStreamError(fmt::format("invalid size of transaction identifier: {}", v.size()));
        uint64_t id = GetU64(v.data());
        s_.tranid = id;
        b.BVarByte();
        s_.Log(kLogTransaction, "BEGIN TRANSACTION " + HexOf(id) + "\n");
        break;
      }
      case 9:
      case 10: {  // commit, rollback
        b.BVarByte();
        b.BVarByte();
        // Logged before tranid is reset, since the id comes from the session and not from this
        // record.
        s_.Log(kLogTransaction, (type == 9 ? "COMMIT TRANSACTION " : "ROLLBACK TRANSACTION ") +
                                    HexOf(s_.tranid) + "\n");
        s_.tranid = 0;
        break;
      }
      case 11:
      case 12:
      case 16:
      case 17:
      case 18:
        b.BVarByte();
        b.BVarByte();
        break;
      case 15:  // promote transaction: 4-byte length new value, empty old value
        b.Bytes(b.U32());
        b.Byte();
        break;
      case 20: {  // routing
        b.U16();  // value length
        uint8_t protocol = b.Byte();
        if (protocol != 0) ThrowStreamError(fmt::format("Unknown routing protocol {}", protocol));
        uint16_t port = b.U16();
        std::string server = b.UsVarChar();
        b.Bytes(b.U16());  // old value
        // Assigned after the complete record has been read, so a malformed one leaves no half-set
        // route behind.
        s_.routed_server = std::move(server);
        s_.routed_port = port;
        break;
      }
      default:
        s_.Warn(fmt::format("WARN: Unknown ENVCHANGE record detected with type id = {}\n", type));
        // The layout of an unknown record is unknown too, so the start of the next one cannot be
        // found and the rest of this body is dropped.
        return;
    }
  }
}

base::Result<ResponseSummary> ProcessResponse(Session& s, const base::Signal* cancel,
                                              bool* reader_failed) {
  TokenProcessor tp(s, cancel);
  ResponseSummary sum;
  std::optional<base::Error> first_error;
  for (;;) {
    auto item = tp.Next();
    if (!item) {
      // Separates a response that could not be read to its end, cancellation included, from one
      // that was read and reported an SQL error. It is only ever set to true, so the caller has to
      // initialize it.
      if (reader_failed != nullptr) *reader_failed = true;
      return std::unexpected(item.error());
    }
    if (!item->has_value()) break;
    Item& it = **item;
    if (auto* row = std::get_if<RowRef>(&it)) {
      // Copied, because the row buffer is reused for the next row.
      sum.last_row = *row->values;
    } else if (auto* cols = std::get_if<Columns>(&it)) {
      s.columns = cols->columns;
    } else if (auto* rs = std::get_if<ReturnStatus>(&it)) {
      if (s.return_status != nullptr) *s.return_status = rs->value;
    } else if (auto* d = std::get_if<Done>(&it)) {
      // DONEPROC counts stay out of the sum: DONEINPROC counts of 3 and 2 followed by a DONEPROC
      // with 2 give 5.
      if ((d->Status & kDoneCount) != 0 && d->token != kTokenDoneProc)
        sum.rows_affected += d->RowCount;
      // The first failing DONE decides, but GetError picks the latest error it carries. Reading
      // goes on regardless, so that the rest of the response is consumed.
      if (!first_error && d->IsError()) first_error = d->GetError().ToError();
    }
  }
  if (first_error) return std::unexpected(*first_error);
  return sum;
}

}  // namespace zi::tds
