/*
 * Turns command-line words into one parameterised statement, runs it and prints the result. Run
 * reads the options, with ParseArg turning each KIND:VALUE into a typed Value, then settles the
 * connection string and the statement, opens a DB and walks the rows. A cell goes through ToJson,
 * which needs the column's type as well as the value's kind; ToTsv builds on ToJson, so both
 * formats agree on how a value looks. Bad usage gives status 2, a failing connection or statement
 * 1, success and help 0.
 */
#include "tds/tool/cli.h"

#include <charconv>
#include <chrono>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "base/hex.h"
#include "tds/db.h"

namespace zi::tds::tool {
namespace {

constexpr std::string_view kUsage =
    "usage: zi-query [--tsv] [--timeout SECONDS] [--arg KIND:VALUE]... [CONNECTION_STRING] "
    "STATEMENT\n"
    "  --timeout: how long the statement may take (default 30); the login is bounded by the\n"
    "  connection string's dial timeout.\n"
    "  KIND: int, float, text, bytes (0x hex), time (RFC 3339), null\n"
    "  Without CONNECTION_STRING, the ZI_QUERY_CONNECTION environment variable is used.\n"
    "  Output: a JSON line {\"columns\": [...]} and one JSON array per row; --tsv: a header line "
    "and\n"
    "  tab-separated rows (NULL for null).\n";

base::Error Bad(std::string_view spec, std::string_view why) {
  return base::Error("invalid argument '" + std::string(spec) + "': " + std::string(why),
                     base::ErrorKind::kInvalidArgument);
}

// The whole text must be a number that fits int64: from_chars stops at the first character it
// can't use, so its end pointer is compared with the end of the text. It takes no leading plus,
// hence the strip.
bool ParseInt(std::string_view s, int64_t& out) {
  if (s.starts_with('+')) s.remove_prefix(1);
  auto r = std::from_chars(s.data(), s.data() + s.size(), out);
  return r.ec == std::errc() && r.ptr == s.data() + s.size() && !s.empty();
}

// YYYY-MM-DDTHH:MM:SS[.fraction](Z|+HH:MM|-HH:MM)
std::optional<Timestamp> ParseTime(std::string_view s) {
  auto num = [&](size_t at, size_t n, int& out) {
    if (at + n > s.size()) return false;
    int64_t v;
    // ParseInt accepts a sign, so "+5" could pass as a two-digit field without the last two tests.
    if (!ParseInt(s.substr(at, n), v) || s[at] == '+' || s[at] == '-') return false;
    out = int(v);
    return true;
  };
  int y, mo, d, h, mi, se;
  // The shortest complete form has 20 characters (19 up to the seconds, then Z), so the fixed
  // indexes below stay in range.
  if (s.size() < 20 || !num(0, 4, y) || s[4] != '-' || !num(5, 2, mo) || s[7] != '-' ||
      !num(8, 2, d) || (s[10] != 'T' && s[10] != 't' && s[10] != ' ') || !num(11, 2, h) ||
      s[13] != ':' || !num(14, 2, mi) || s[16] != ':' || !num(17, 2, se)) {
    return std::nullopt;
  }
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but dropped, and a shorter fraction is scaled up below:
      // ".5" gives 5, then eight multiplications make it 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 9) nanos *= 10;
  }
  int offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z') && i + 1 == s.size()) {
  } else if (i + 6 == s.size() && (s[i] == '+' || s[i] == '-') && s[i + 3] == ':') {
    int oh, om;
    if (!num(i + 1, 2, oh) || !num(i + 4, 2, om) || oh > 23 || om > 59) return std::nullopt;
    offset = (s[i] == '-' ? -1 : 1) * (oh * 60 + om);
  } else {
    return std::nullopt;
  }
  std::chrono::year_month_day ymd{std::chrono::year(y), std::chrono::month(unsigned(mo)),
                                  std::chrono::day(unsigned(d))};
  // ok() refuses days that don't exist, such as February 30. Second 60 is refused too.
  if (!ymd.ok() || h > 23 || mi > 59 || se > 59) return std::nullopt;
  int64_t local = ((int64_t(h) * 60 + mi) * 60 + se) * 1000000000LL + nanos;
  // The text holds local time, so the offset is subtracted: 01:00+02:00 gives minus one hour,
  // which FromUtc turns into 23:00 of the day before.
  return Timestamp::FromUtc(std::chrono::sys_days(ymd), local - int64_t(offset) * 60 * 1000000000LL,
                            int16_t(offset));
}

// The usual text of a uniqueidentifier: the first three groups are stored
// little-endian.
std::string GuidText(std::string_view b) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  // Byte positions in printing order, with -1 for a hyphen: leading bytes 33 22 11 00 print as
  // 00112233.
  static constexpr int kOrder[] = {3,  2, 1, 0,  -1, 5,  4,  -1, 7,  6,
                                   -1, 8, 9, -1, 10, 11, 12, 13, 14, 15};
  std::string out;
  for (int i : kOrder) {
    if (i < 0) {
      out.push_back('-');
      continue;
    }
    unsigned char c = static_cast<unsigned char>(b[size_t(i)]);
    out.push_back(kHex[c >> 4]);
    out.push_back(kHex[c & 0xF]);
  }
  return out;
}

// The password of a URL-form connection string: from the first ':' after
// "scheme://" to the last '@'; empty for the other forms.
std::string_view UrlPassword(std::string_view dsn) {
  size_t start = dsn.find("://");
  size_t at = dsn.rfind('@');
  if (start == std::string_view::npos || at == std::string_view::npos || at < start) return {};
  size_t colon = dsn.find(':', start + 3);
  if (colon == std::string_view::npos || colon > at) return {};
  return dsn.substr(colon + 1, at - colon - 1);
}

// A connection-string error as it may be shown: the parser quotes the text
// it could not read, password included.
std::string WithoutPassword(std::string msg, std::string_view dsn) {
  std::string_view pw = UrlPassword(dsn);
  if (pw.empty()) return msg;
  // The search resumes after the four asterisks, so a password made of asterisks can't keep
  // matching its own replacement. The view points into dsn, so editing msg doesn't disturb it.
  for (size_t at = msg.find(pw); at != std::string::npos; at = msg.find(pw, at + 4)) {
    msg.replace(at, pw.size(), "****");
  }
  // A broken escape inside the password is quoted on its own.
  size_t esc = msg.find("invalid URL escape \"");
  if (esc != std::string::npos) {
    // 20 is the length of the searched text, so the range is the quoted fragment alone. It is
    // masked only when it occurs in the password.
    size_t from = esc + 20, to = msg.find('"', from);
    if (to != std::string::npos && pw.find(msg.substr(from, to - from)) != std::string_view::npos)
      msg.replace(from, to - from, "****");
  }
  return msg;
}

bool IsDecimalType(uint8_t t) {
  return t == kTypeMoney || t == kTypeMoney4 || t == kTypeMoneyN || t == kTypeDecimal ||
         t == kTypeNumeric || t == kTypeDecimalN || t == kTypeNumericN;
}

nlohmann::json ToJson(const Value& v, const ColumnStruct& col) {
  // A sql_variant value prints as the type it carries.
  const uint8_t type = col.ti.TypeId == kTypeVariant ? v.variant_type : col.ti.TypeId;
  switch (v.kind) {
    case ValueKind::kNull:
      return nullptr;
    case ValueKind::kInt64:
      return v.i;
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return v.f;
    case ValueKind::kBool:
      return v.b;
    case ValueKind::kText:
      return v.s;
    case ValueKind::kBytes:
      // Decimals arrive as kBytes whose bytes are already text, such as 123.45. As a JSON string
      // they keep digits that a reader using doubles could lose.
      if (IsDecimalType(type)) return v.s;
      // GuidText indexes up to b[15], so any other length falls through to hex.
      if (type == kTypeGuid && v.s.size() == 16) return GuidText(v.s);
      return "0x" + base::Hex(v.s);
    case ValueKind::kTimestamp:
      return v.ts.String();
  }
  return nullptr;
}

// Strings are taken without JSON quotes. Tabs and line breaks inside a value become spaces, since
// they would otherwise split a cell or a row.
std::string ToTsv(const Value& v, const ColumnStruct& col) {
  nlohmann::json j = ToJson(v, col);
  if (j.is_null()) return "NULL";
  std::string s = j.is_string() ? j.get<std::string>() : j.dump();
  for (char& c : s) {
    if (c == '\t' || c == '\n' || c == '\r') c = ' ';
  }
  return s;
}

}  // namespace

base::Result<Value> ParseArg(std::string_view spec) {
  // Only the first colon separates, so times and texts may hold more of them.
  size_t colon = spec.find(':');
  if (colon == std::string_view::npos) return std::unexpected(Bad(spec, "expected KIND:VALUE"));
  std::string_view kind = spec.substr(0, colon), v = spec.substr(colon + 1);
  if (kind == "int") {
    int64_t x;
    if (!ParseInt(v, x)) return std::unexpected(Bad(spec, "not a 64-bit integer"));
    return Value::Int(x);
  }
  if (kind == "float") {
    double x;
    auto r = std::from_chars(v.data(), v.data() + v.size(), x);
    if (v.empty() || r.ec != std::errc() || r.ptr != v.data() + v.size())
      return std::unexpected(Bad(spec, "not a number"));
    return Value::Float64(x);
  }
  if (kind == "text") return Value::Text(v);
  if (kind == "null") return Value::Null();
  if (kind == "bytes") {
    if (v.starts_with("0x") || v.starts_with("0X")) v.remove_prefix(2);
    // "0x0102" gives the two bytes 01 and 02; "bytes:" gives an empty value, not null.
    if (v.size() % 2 != 0) return std::unexpected(Bad(spec, "odd number of hex digits"));
    std::string out;
    for (size_t i = 0; i < v.size(); i += 2) {
      unsigned x;
      auto r = std::from_chars(v.data() + i, v.data() + i + 2, x, 16);
      // For "1g" from_chars succeeds after one digit, so the end pointer must show that both were
      // used.
      if (r.ec != std::errc() || r.ptr != v.data() + i + 2)
        return std::unexpected(Bad(spec, "not hexadecimal"));
      out.push_back(char(x));
    }
    return Value::Bytes(out);
  }
  if (kind == "time") {
    auto t = ParseTime(v);
    if (!t) return std::unexpected(Bad(spec, "not an RFC 3339 time"));
    return Value::Time(*t);
  }
  return std::unexpected(Bad(spec, "unknown kind (int, float, text, bytes, time, null)"));
}

// Options may stand before, between or after the positional words, which are only collected in the
// loop and sorted out after it. Nothing is opened until every argument has been read.
int Run(const std::vector<std::string>& args, std::ostream& out, std::ostream& err) {
  bool tsv = false;
  std::optional<base::Duration> timeout;
  std::vector<Value> values;
  std::vector<std::string> pos;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--tsv") {
      tsv = true;
    } else if (a == "--timeout" || a.starts_with("--timeout=")) {
      std::string v;
      if (a == "--timeout") {
        if (i + 1 >= args.size()) {
          err << "zi-query: --timeout needs a value\n" << kUsage;
          return 2;
        }
        v = args[++i];
      } else {
        v = a.substr(10);
      }
      int64_t secs = 0;
      if (!ParseInt(v, secs) || secs <= 0) {
        err << "zi-query: --timeout needs a whole number of seconds above 0, not '" << v << "'\n";
        return 2;
      }
      timeout = std::chrono::seconds(secs);
    } else if (a == "--arg" || a.starts_with("--arg=")) {
      std::string spec;
      if (a == "--arg") {
        if (i + 1 >= args.size()) {
          err << "zi-query: --arg needs a value\n" << kUsage;
          return 2;
        }
        spec = args[++i];
      } else {
        spec = a.substr(6);
      }
      auto v = ParseArg(spec);
      if (!v) {
        err << "zi-query: " << v.error().message() << "\n";
        return 2;
      }
      values.push_back(*v);
    } else if (a == "-h" || a == "--help") {
      out << kUsage;
      return 0;
    } else if (a.starts_with("--")) {
      // This also refuses a statement that begins with an SQL "--" comment. Words with a single
      // hyphen, other than -h, count as positional.
      err << "zi-query: unknown option " << a << "\n" << kUsage;
      return 2;
    } else {
      pos.push_back(a);
    }
  }
  std::string dsn, stmt;
  if (pos.size() == 2) {
    dsn = pos[0];
    stmt = pos[1];
  } else if (pos.size() == 1 && std::getenv("ZI_QUERY_CONNECTION") != nullptr) {
    dsn = std::getenv("ZI_QUERY_CONNECTION");
    stmt = pos[0];
  } else {
    err << kUsage;
    return 2;
  }
  auto conn = Connector::New(dsn);
  if (!conn) {
    err << "zi-query: " << WithoutPassword(conn.error().message(), dsn) << "\n";
    return 1;
  }
  DB db(*conn);
  db.SetMaxOpenConns(1);
  // Without --timeout the DB's own default stays in force.
  if (timeout) db.SetStatementTimeout(*timeout);
  auto it = db.Query(stmt, values);
  if (!it) {
    err << "zi-query: " << it.error().message() << "\n";
    return 1;
  }
  // The column types decide how byte values print (decimals are text).
  std::vector<std::string> names = it->Columns();
  // The header comes before the first row, so an empty result still shows its columns.
  if (tsv) {
    for (size_t i = 0; i < names.size(); ++i) out << (i ? "\t" : "") << names[i];
    out << "\n";
  } else {
    out << nlohmann::json{{"columns", names}}.dump() << "\n";
  }
  while (it->Next()) {
    const auto& cols = it->ColumnInfo();
    const auto& row = it->Row();
    if (tsv) {
      for (size_t i = 0; i < row.size(); ++i) out << (i ? "\t" : "") << ToTsv(row[i], cols[i]);
      out << "\n";
    } else {
      nlohmann::json a = nlohmann::json::array();
      for (size_t i = 0; i < row.size(); ++i) a.push_back(ToJson(row[i], cols[i]));
      // The replace handler writes U+FFFD where a string isn't valid UTF-8; the default one would
      // throw. An indent of -1 keeps the row on one line.
      out << a.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace) << "\n";
    }
  }
  // Next also returns false on a failure, so the error is looked at after the loop. Rows already
  // printed stay, and status 1 marks the output as incomplete.
  if (it->Err()) {
    err << "zi-query: " << it->Err()->message() << "\n";
    return 1;
  }
  out.flush();
  return 0;
}

}  // namespace zi::tds::tool
