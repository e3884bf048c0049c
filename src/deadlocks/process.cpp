#include "deadlocks/process.h"

#include <expat.h>
#include <zlib.h>

#include <algorithm>
#include <charconv>
#include <ctime>
#include <functional>
#include <optional>

#include "api/client.h"
#include "base/format.h"
#include "base/hash.h"
#include "digest/mssql.h"
#include "log/log.h"

namespace zi::deadlocks {
namespace {

constexpr size_t kFeedChunk = 256 << 10;

bool IsHexDigit(char c) {
  return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

bool IsSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

std::string_view Trim(std::string_view s) {
  while (!s.empty() && IsSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && IsSpace(s.back())) s.remove_suffix(1);
  return s;
}

void AppendEscaped(std::string& out, std::string_view s, bool attribute) {
  for (char c : s) {
    switch (c) {
      case '&':
        out += "&amp;";
        break;
      case '<':
        out += "&lt;";
        break;
      case '>':
        out += "&gt;";
        break;
      case '"':
        if (attribute) {
          out += "&quot;";
        } else {
          out += c;
        }
        break;
      case '\r':
        out += "&#xD;";
        break;
      case '\n':
        if (attribute) {
          out += "&#xA;";
        } else {
          out += c;
        }
        break;
      case '\t':
        if (attribute) {
          out += "&#x9;";
        } else {
          out += c;
        }
        break;
      default:
        out += c;
    }
  }
}

void AppendStartTag(std::string& out, const XML_Char* name, const XML_Char** attrs) {
  out += '<';
  out += name;
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    out += ' ';
    out += attrs[i];
    out += "=\"";
    AppendEscaped(out, attrs[i + 1], true);
    out += '"';
  }
  out += '>';
}

void AppendEndTag(std::string& out, const XML_Char* name) {
  out += "</";
  out += name;
  out += '>';
}

const XML_Char* Attr(const XML_Char** attrs, std::string_view name) {
  for (size_t i = 0; attrs[i] != nullptr; i += 2) {
    if (name == attrs[i]) return attrs[i + 1];
  }
  return nullptr;
}

// Seconds since the epoch of an RFC 3339 time with optional fractional
// seconds ("2024-05-01T10:00:00.123Z", "...+02:00").
std::optional<int64_t> ParseRfc3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; i++) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') ||
      s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2),
       se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  if (*mo < 1 || *mo > 12 || *d < 1 || *d > 31 || *h > 23 || *mi > 59 || *se > 60) {
    return std::nullopt;
  }
  size_t pos = 19;
  if (pos < s.size() && s[pos] == '.') {
    pos++;
    size_t start = pos;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') pos++;
    if (pos == start) return std::nullopt;
  }
  int64_t offset = 0;
  if (pos < s.size() && (s[pos] == 'Z' || s[pos] == 'z')) {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    auto oh = num(pos + 1, 2), om = num(pos + 4, 2);
    if (!oh || !om || pos + 3 >= s.size() || s[pos + 3] != ':' || *oh > 23 || *om > 59) {
      return std::nullopt;
    }
    offset = (*oh * 3600 + *om * 60) * (s[pos] == '+' ? 1 : -1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  return static_cast<int64_t>(timegm(&tm)) - offset;
}

// Feeds `data` to `sink` in chunks, inflating it first when it is gzip.
base::Result<void> Stream(std::string_view data, bool gzip, size_t limit,
                          const std::function<bool(std::string_view chunk, bool last)>& sink) {
  if (!gzip) {
    size_t pos = 0;
    do {
      size_t n = std::min(kFeedChunk, data.size() - pos);
      if (!sink(data.substr(pos, n), pos + n == data.size())) return {};
      pos += n;
    } while (pos < data.size());
    return {};
  }
  z_stream zs{};
  if (inflateInit2(&zs, 16 + MAX_WBITS) != Z_OK) {
    return base::Fail("deadlocks: cannot start the gzip reader", base::ErrorKind::kIo);
  }
  struct End {
    z_stream& zs;
    ~End() { inflateEnd(&zs); }
  } end{zs};
  std::string buf(kFeedChunk, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  zs.avail_in = static_cast<uInt>(data.size());
  size_t total = 0;
  for (;;) {
    zs.next_out = reinterpret_cast<Bytef*>(buf.data());
    zs.avail_out = static_cast<uInt>(buf.size());
    int rc = inflate(&zs, Z_NO_FLUSH);
    if (rc != Z_OK && rc != Z_STREAM_END) {
      return base::Fail(base::Sprintf("deadlocks: error reading the compressed ring buffer: %s",
                                      zs.msg ? zs.msg : "truncated stream"),
                        base::ErrorKind::kInvalidArgument);
    }
    size_t n = buf.size() - zs.avail_out;
    total += n;
    if (total > limit) {
      return base::Fail(base::Sprintf("deadlocks: ring buffer expands beyond %d bytes", limit),
                        base::ErrorKind::kInvalidArgument);
    }
    if (rc == Z_STREAM_END) {
      if (zs.avail_in != 0) {
        return base::Fail("deadlocks: trailing bytes after the compressed ring buffer",
                          base::ErrorKind::kInvalidArgument);
      }
      (void)sink(std::string_view(buf.data(), n), true);
      return {};
    }
    if (n == 0 && zs.avail_in == 0) {
      return base::Fail("deadlocks: error reading the compressed ring buffer: truncated stream",
                        base::ErrorKind::kInvalidArgument);
    }
    if (!sink(std::string_view(buf.data(), n), false)) return {};
  }
}

std::string ExpatError(XML_Parser p) {
  return base::Sprintf("%s at line %d column %d", XML_ErrorString(XML_GetErrorCode(p)),
                       static_cast<int64_t>(XML_GetCurrentLineNumber(p)),
                       static_cast<int64_t>(XML_GetCurrentColumnNumber(p)));
}

struct Event {
  std::string id;
  uint64_t sequence = 0;
  bool skipped = false;
  api::Deadlock deadlock;
  std::string details;
  std::vector<std::string> handles;  // one per frame of the graph
};

// The walk over the ring buffer.
class BufferWalk {
 public:
  BufferWalk(const PassParams& p, XML_Parser parser) : p_(p), parser_(parser) {}

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    static_cast<BufferWalk*>(data)->Start(name, attrs);
  }
  static void OnEnd(void* data, const XML_Char* name) { static_cast<BufferWalk*>(data)->End(name); }
  static void OnText(void* data, const XML_Char* s, int len) {
    static_cast<BufferWalk*>(data)->Text(std::string_view(s, static_cast<size_t>(len)));
  }
  static void OnDoctype(void* data, const XML_Char*, const XML_Char*, const XML_Char*, int) {
    static_cast<BufferWalk*>(data)->Fail("deadlocks: unexpected document type declaration");
  }

  void Fail(std::string message) {
    if (!error_) error_ = base::Error(std::move(message), base::ErrorKind::kInvalidArgument);
    XML_StopParser(parser_, XML_FALSE);
  }
  void StopEarly() {
    stopped_ = true;
    XML_StopParser(parser_, XML_FALSE);
  }

  std::optional<base::Error> error_;
  bool stopped_ = false;  // ended on purpose (same total, or bounds reached)
  bool unchanged_ = false;
  bool more_ = false;
  int64_t total_ = -1;
  std::vector<Event> events_;
  size_t handles_ = 0;
  size_t details_ = 0;

 private:
  bool Copying() const { return cur_ && !cur_->skipped && copy_depth_ != 0; }

  void Start(const XML_Char* name, const XML_Char** attrs) {
    if (error_ || stopped_) return;
    for (size_t i = 0; attrs[i] != nullptr; i += 2) {
      size_t len = std::char_traits<char>::length(attrs[i + 1]);
      if (len > kMaxAttributeBytes) {
        return Fail(base::Sprintf("deadlocks: attribute %s of %s is %d bytes long (at most %d)",
                                  attrs[i], name, len, kMaxAttributeBytes));
      }
    }
    const std::string_view n(name);
    stack_.emplace_back(n);
    if (n == "RingBufferTarget") {
      const XML_Char* v = Attr(attrs, "totalEventsProcessed");
      std::string_view text = v ? v : "";
      int64_t total = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), total);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return Fail(base::Sprintf("deadlocks: invalid totalEventsProcessed %q", text));
      }
      total_ = total;
      if (total == p_.prev_total_events_processed) {
        log::Debugf("deadlocks: totalEventsProcessed %d stayed the same; skipping", total);
        unchanged_ = true;
        return StopEarly();
      }
      return;
    }
    if (n == "event" && !Copying()) {
      if (cur_) return Fail("deadlocks: event inside an event");
      cur_.emplace();
      event_depth_ = stack_.size();
      const XML_Char* ts = Attr(attrs, "timestamp");
      cur_->id = ts ? ts : "";
      const int64_t tick =
          std::chrono::duration_cast<std::chrono::seconds>(p_.tick.time_since_epoch()).count();
      cur_->deadlock.ts = static_cast<uint32_t>(tick);
      if (auto t = ParseRfc3339(cur_->id)) {
        cur_->deadlock.ts = static_cast<uint32_t>(*t);
        if (tick - *t > kMaxEventAgeSeconds) cur_->skipped = true;
      }
      return;
    }
    if (!cur_) return;
    if (n == "deadlock" && copy_depth_ == 0 && !cur_->skipped) copy_depth_ = stack_.size();
    if (Copying()) {
      AppendStartTag(cur_->details, name, attrs);
      if (n == "frame") {
        const XML_Char* h = Attr(attrs, "sqlhandle");
        cur_->handles.emplace_back(h ? h : "");
      }
      if (cur_->details.size() > kMaxDetailsBytes) {
        return Fail(
            base::Sprintf("deadlocks: deadlock graph longer than %d bytes", kMaxDetailsBytes));
      }
    }
    if (n == "action") {
      const XML_Char* a = Attr(attrs, "name");
      action_ = a ? a : "";
    } else if (n == "victimProcess") {
      const XML_Char* id = Attr(attrs, "id");
      if (id) cur_->id += id;
    } else if (n == "value") {
      value_.clear();
    }
  }

  void Text(std::string_view s) {
    if (error_ || stopped_ || !cur_) return;
    if (Copying()) {
      AppendEscaped(cur_->details, s, false);
      if (cur_->details.size() > kMaxDetailsBytes) {
        return Fail(
            base::Sprintf("deadlocks: deadlock graph longer than %d bytes", kMaxDetailsBytes));
      }
    }
    if (InSequenceValue()) {
      if (value_.size() + s.size() > 64) return Fail("deadlocks: event_sequence value too long");
      value_ += s;
    }
  }

  bool InSequenceValue() const {
    return cur_ && !cur_->skipped && action_ == "event_sequence" && stack_.size() >= 2 &&
           stack_.back() == "value" && stack_[stack_.size() - 2] == "action";
  }

  void End(const XML_Char* name) {
    if (error_ || stopped_) return;
    const std::string_view n(name);
    if (cur_ && InSequenceValue()) {
      std::string_view text = Trim(value_);
      uint64_t seq = 0;
      auto [ptr, ec] = std::from_chars(text.data(), text.data() + text.size(), seq);
      if (text.empty() || ec != std::errc() || ptr != text.data() + text.size()) {
        return Fail(base::Sprintf("deadlocks: invalid event_sequence %q", value_));
      }
      cur_->sequence = seq;
      if (seq <= p_.last_sequence) cur_->skipped = true;
    }
    if (Copying()) {
      AppendEndTag(cur_->details, name);
      if (stack_.size() == copy_depth_) copy_depth_ = 0;
    }
    if (n == "action") action_.clear();
    if (cur_ && n == "event" && stack_.size() == event_depth_) FinishEvent();
    if (!stack_.empty()) stack_.pop_back();
  }

  void FinishEvent() {
    Event ev = std::move(*cur_);
    cur_.reset();
    copy_depth_ = 0;
    if (ev.skipped) return;
    if (ev.details.empty()) {
      log::Debugf("deadlocks: event %q carries no deadlock graph; skipping", ev.id);
      return;
    }
    if (ev.handles.size() > kMaxHandlesPerPass) {
      return Fail(base::Sprintf("deadlocks: deadlock with %d statement frames (at most %d)",
                                ev.handles.size(), kMaxHandlesPerPass));
    }
    if (events_.size() == kMaxEventsPerPass || handles_ + ev.handles.size() > kMaxHandlesPerPass ||
        (!events_.empty() && details_ + ev.details.size() > kMaxPassDetailsBytes)) {
      more_ = true;
      return StopEarly();
    }
    const base::Md5Digest md5 = base::Md5(ev.id);
    ev.deadlock.id = base::BigEndian64(md5);
    ev.deadlock.details = std::move(ev.details);
    ev.details.clear();
    log::Debugf("deadlock:(%d) id %d details len %d sqlhandles len %d", ev.sequence, ev.deadlock.id,
                ev.deadlock.details->size(), ev.handles.size());
    handles_ += ev.handles.size();
    details_ += ev.deadlock.details->size();
    events_.push_back(std::move(ev));
  }

  const PassParams& p_;
  XML_Parser parser_;
  std::vector<std::string> stack_;
  std::optional<Event> cur_;
  size_t event_depth_ = 0;
  size_t copy_depth_ = 0;  // depth of the deadlock element being copied; 0: none
  std::string action_;
  std::string value_;
};

struct ParserFree {
  void operator()(XML_Parser p) const { XML_ParserFree(p); }
};
using ParserPtr = std::unique_ptr<std::remove_pointer_t<XML_Parser>, ParserFree>;

// The rewrite of one graph.
class Rewrite {
 public:
  Rewrite(XML_Parser parser, QueryDigestor* digestor, const digest::Settings& settings,
          const std::vector<std::string>& texts, size_t index, bool disable_sampling,
          api::Deadlock& d)
      : parser_(parser),
        digestor_(digestor),
        settings_(settings),
        texts_(texts),
        disable_sampling_(disable_sampling),
        d_(d) {
    index_ = index;
  }

  static void OnStart(void* data, const XML_Char* name, const XML_Char** attrs) {
    static_cast<Rewrite*>(data)->Start(name, attrs);
  }
  static void OnEnd(void* data, const XML_Char* name) { static_cast<Rewrite*>(data)->End(name); }
  static void OnText(void* data, const XML_Char* s, int len) {
    static_cast<Rewrite*>(data)->Text(std::string_view(s, static_cast<size_t>(len)));
  }

  std::optional<base::Error> error_;
  std::string out_;
  size_t index_ = 0;

 private:
  void Fail(std::string message) {
    if (!error_) error_ = base::Error(std::move(message), base::ErrorKind::kInvalidArgument);
    XML_StopParser(parser_, XML_FALSE);
  }

  void Start(const XML_Char* name, const XML_Char** attrs) {
    if (error_) return;
    stack_.emplace_back(name);
    if (stack_.back() == "frame" || stack_.back() == "inputbuf") {
      text_.clear();
      has_text_ = false;
    }
    AppendStartTag(out_, name, attrs);
  }

  void Text(std::string_view s) {
    if (error_) return;
    if (!stack_.empty() && (stack_.back() == "frame" || stack_.back() == "inputbuf")) {
      text_ += s;
      has_text_ = true;
      return;
    }
    AppendEscaped(out_, s, false);
  }

  std::string DigestOf(std::string_view text, std::string* verb) {
    std::string buf(text);
    digest::Result r = digest::Digest(buf, settings_);
    if (verb) *verb = r.verb;
    return std::string(r.digest);
  }

  void End(const XML_Char* name) {
    if (error_) return;
    const std::string_view n(name);
    if (n == "frame") {
      if (index_ >= texts_.size()) return Fail("deadlocks: invalid sql text offset");
      const std::string& fetched = texts_[index_];
      index_++;
      if (has_text_ || !fetched.empty()) {
        std::string digest;
        std::string sample;
        uint64_t id = 0;
        if (!fetched.empty()) {
          std::string_view stripped = digest::StripParameterDeclaration(fetched);
          std::string verb;
          digest = DigestOf(stripped, &verb);
          id = digest.empty() ? 0 : base::QueryId(digest);
          if (id != 0 && digestor_) {
            api::Query q;
            q.id = id;
            q.type = verb;
            q.digest = digest;
            digestor_->QueueQueryDigest(std::move(q));
          }
          sample = stripped;
        } else {
          sample = Trim(text_);
          digest = DigestOf(sample, nullptr);
        }
        AppendEscaped(out_, digest, false);
        if (!d_.queries) d_.queries.emplace();
        d_.queries->push_back(id);
        if (!disable_sampling_) {
          if (!d_.samples) d_.samples.emplace();
          d_.samples->push_back({id, std::move(sample)});
        }
      }
      has_text_ = false;
      text_.clear();
    } else if (n == "inputbuf" && has_text_) {
      AppendEscaped(out_, DigestOf(Trim(text_), nullptr), false);
      has_text_ = false;
      text_.clear();
    }
    AppendEndTag(out_, name);
    if (!stack_.empty()) stack_.pop_back();
  }

  XML_Parser parser_;
  QueryDigestor* digestor_;
  const digest::Settings& settings_;
  const std::vector<std::string>& texts_;
  bool disable_sampling_;
  api::Deadlock& d_;
  std::vector<std::string> stack_;
  std::string text_;
  bool has_text_ = false;
};

}  // namespace

bool IsValidSqlHandle(std::string_view h) {
  if (h.size() < 4 || h[0] != '0' || (h[1] != 'x' && h[1] != 'X')) return false;
  const size_t digits = h.size() - 2;
  if (digits % 2 != 0 || digits > kMaxSqlHandleHexDigits) return false;
  return std::all_of(h.begin() + 2, h.end(), IsHexDigit);
}

std::string RetrieveSql(const std::vector<std::string>& handles) {
  std::string values;
  for (size_t i = 0; i < handles.size(); i++) {
    if (!IsValidSqlHandle(handles[i])) continue;
    values += "(" + std::to_string(i) + "," + handles[i] + "),";
  }
  if (values.empty()) return "";
  values.pop_back();
  return "SELECT COALESCE(s.text, N'') FROM (VALUES " + values +
         ") AS h(seq, sqlhandle) OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY "
         "h.seq";
}

base::Result<void> DbSqlTextRetriever::Retrieve(const std::vector<std::string>& handles,
                                                std::vector<std::string>& texts) {
  texts.assign(handles.size(), "");
  std::vector<size_t> slots;
  for (size_t i = 0; i < handles.size(); i++) {
    if (handles[i].empty()) continue;
    if (!IsValidSqlHandle(handles[i])) {
      log::Debugf("deadlocks: skipping sqlhandle %q: not 0x and up to %d hexadecimal digits",
                  handles[i].substr(0, 80), kMaxSqlHandleHexDigits);
      continue;
    }
    slots.push_back(i);
  }
  if (slots.empty()) return {};
  auto rows = db_->Query(query_comment_ + RetrieveSql(handles));
  if (!rows) return std::unexpected(rows.error());
  size_t n = 0, total = 0;
  std::string text;
  while (rows->Next()) {
    if (auto r = rows->Scan({&text}); !r) {
      (void)rows->Close();
      return r;
    }
    if (n < slots.size()) {
      if (text.size() > kMaxTextBytes || total + text.size() > kMaxPassTextBytes) {
        log::Debugf("deadlocks: sql text of %d bytes for handle %d is too long; using the graph's",
                    text.size(), slots[n]);
      } else {
        total += text.size();
        texts[slots[n]] = std::move(text);
      }
    }
    text.clear();
    n++;
  }
  std::optional<base::Error> err = rows->Err();
  (void)rows->Close();
  if (err) return std::unexpected(*err);
  if (n != slots.size()) log::Warnf("getSQLText: expected %d rows got %d", slots.size(), n);
  return {};
}

std::string ProductName(int edition) {
  if (edition >= 1 && edition <= 4) return "SQL Server";
  if (edition == 5) return "Azure SQL Database";
  return "";
}

base::Result<std::string> Gunzip(std::string_view data, size_t limit) {
  std::string out;
  auto r = Stream(data, true, limit, [&](std::string_view chunk, bool) {
    out += chunk;
    return true;
  });
  if (!r) return std::unexpected(r.error());
  return out;
}

base::Result<size_t> ProcessDeadlock(QueryDigestor* digestor, const digest::Settings& settings,
                                     const std::vector<std::string>& texts, size_t index,
                                     bool disable_sampling, api::Deadlock& deadlock) {
  ParserPtr parser(XML_ParserCreate("UTF-8"));
  if (!parser) return base::Fail("deadlocks: cannot create the XML parser");
  Rewrite rw(parser.get(), digestor, settings, texts, index, disable_sampling, deadlock);
  XML_SetUserData(parser.get(), &rw);
  XML_SetElementHandler(parser.get(), Rewrite::OnStart, Rewrite::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), Rewrite::OnText);
  const std::string& in = deadlock.details ? *deadlock.details : std::string();
  rw.out_.reserve(in.size());
  if (XML_Parse(parser.get(), in.data(), static_cast<int>(in.size()), XML_TRUE) != XML_STATUS_OK &&
      !rw.error_) {
    return base::Fail("error decoding token: " + ExpatError(parser.get()),
                      base::ErrorKind::kInvalidArgument);
  }
  if (rw.error_) return std::unexpected(*rw.error_);
  auto gz = api::Gzip(rw.out_, -1);
  if (!gz) return base::Fail("deadlocks: error closing gzip writer: " + gz.error().message());
  deadlock.details = std::move(*gz);
  return rw.index_;
}

PassResult ProcessBuffer(const PassParams& p, std::string_view data, DataEncoding encoding) {
  PassResult res;
  res.outcome.total_events_processed = p.prev_total_events_processed;
  res.outcome.last_sequence = p.last_sequence;
  ParserPtr parser(XML_ParserCreate(encoding == DataEncoding::kGzipUtf16Le ? "UTF-16LE" : "UTF-8"));
  if (!parser) {
    res.error = base::Error("deadlocks: cannot create the XML parser");
    return res;
  }
  BufferWalk walk(p, parser.get());
  XML_SetUserData(parser.get(), &walk);
  XML_SetElementHandler(parser.get(), BufferWalk::OnStart, BufferWalk::OnEnd);
  XML_SetCharacterDataHandler(parser.get(), BufferWalk::OnText);
  XML_SetStartDoctypeDeclHandler(parser.get(), BufferWalk::OnDoctype);
  std::optional<base::Error> parse_error;
  size_t fed_bytes = 0;
  bool empty = false;
  auto fed = Stream(data, encoding == DataEncoding::kGzipUtf16Le, 2 * kMaxBufferBytes,
                    [&](std::string_view chunk, bool last) {
                      fed_bytes += chunk.size();
                      // COMPRESS of an empty text is a gzip stream of nothing:
                      // the session had no new data.
                      if (last && fed_bytes == 0) {
                        empty = true;
                        return false;
                      }
                      if (XML_Parse(parser.get(), chunk.data(), static_cast<int>(chunk.size()),
                                    last ? XML_TRUE : XML_FALSE) == XML_STATUS_OK) {
                        return true;
                      }
                      if (!walk.error_ && !walk.stopped_) {
                        parse_error =
                            base::Error("error decoding token: " + ExpatError(parser.get()),
                                        base::ErrorKind::kInvalidArgument);
                      }
                      return false;
                    });
  if (!fed) parse_error = fed.error();
  if (empty && !parse_error) {
    res.outcome.empty = true;
    return res;
  }
  if (walk.error_) parse_error = walk.error_;
  if (parse_error) {
    res.error = std::move(parse_error);
    return res;
  }
  if (walk.total_ < 0 && !walk.stopped_) {
    res.error = base::Error("deadlocks: no RingBufferTarget element in the ring buffer",
                            base::ErrorKind::kInvalidArgument);
    return res;
  }
  res.outcome.total_events_processed = walk.total_;
  if (walk.unchanged_) return res;
  res.outcome.more = walk.more_;
  if (walk.more_) res.outcome.total_events_processed = p.prev_total_events_processed;

  std::vector<std::string> handles;
  handles.reserve(walk.handles_);
  for (const Event& ev : walk.events_)
    handles.insert(handles.end(), ev.handles.begin(), ev.handles.end());
  std::vector<std::string> texts;
  if (!handles.empty() && p.retriever) {
    if (auto r = p.retriever->Retrieve(handles, texts); !r) {
      log::Warnf("deadlocks: error getting sql texts: %s", r.error().message());
    }
  }
  texts.resize(handles.size());
  handles.clear();
  handles.shrink_to_fit();

  const digest::Settings& settings = p.settings ? *p.settings : digest::DefaultSettings();
  size_t index = 0;
  for (Event& ev : walk.events_) {
    auto next =
        ProcessDeadlock(p.digestor, settings, texts, index, p.disable_sampling, ev.deadlock);
    if (!next) {
      res.error = next.error();
      return res;
    }
    index = *next;
    ev.deadlock.host = p.host;
    ev.deadlock.host_type = "mssql";
    ev.deadlock.database_name = p.product_name;
    ev.deadlock.database_version = p.product_version;
    if (!p.deadlock_queue || !p.deadlock_queue->TrySend(std::move(ev.deadlock))) {
      log::Warnln("deadlocks: can't write deadlock because the queue is full");
    }
    res.outcome.last_sequence = std::max(res.outcome.last_sequence, ev.sequence);
    res.outcome.handed_on++;
  }
  return res;
}

}  // namespace zi::deadlocks
