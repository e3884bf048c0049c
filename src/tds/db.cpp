/*
 * Converts column values into typed C++ destinations and runs requests on a pool of connections
 * whose state sits behind mu_. A request goes through WithRetry to Acquire, which hands out an
 * idle connection or opens a new one, with Prepare run on it before use. Ping and Exec give the
 * connection back at once, while Query passes it to a RowIter, whose Release returns it at the end
 * of the rows, on an error or on Close. Scan sends the current row through ConvertInto, so Next
 * must have returned true first. A RowIter holds a plain pointer to its DB, which must outlive it
 * while it still has a connection.
 */
#include "tds/db.h"

#include <charconv>
#include <cmath>
#include <limits>

#include "base/format.h"
#include "base/gofmt.h"

namespace zi::tds {
namespace {

// A kFloat32 value is stored widened in v.f. Narrowing it back first gives the shortest text that
// identifies the float, so 0.1f prints as "0.1" and not as 0.10000000149011612.
std::string FloatText(const Value& v) {
  if (v.kind == ValueKind::kFloat32) {
    char buf[64];
    auto r = std::to_chars(buf, buf + sizeof buf, static_cast<float>(v.f));
    return std::string(buf, r.ptr);
  }
  return base::FormatFloat(v.f);
}

// Writes the text form of a non-null value into `out`, reusing its
// capacity; false for NULL.
bool AssignText(const Value& v, std::string& out) {
  switch (v.kind) {
    case ValueKind::kText:
    case ValueKind::kBytes:
      out.assign(v.s);
      return true;
    case ValueKind::kInt64: {
      char buf[24];
      auto r = std::to_chars(buf, buf + sizeof buf, v.i);
      out.assign(buf, r.ptr);
      return true;
    }
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      out = FloatText(v);
      return true;
    case ValueKind::kBool:
      out.assign(v.b ? "true" : "false");
      return true;
    case ValueKind::kTimestamp:
      out = v.ts.String();
      return true;
    case ValueKind::kNull:
      break;
  }
  return false;
}

// Powers of ten exactly representable as doubles.
constexpr double kExactPow10[] = {1e0,  1e1,  1e2,  1e3,  1e4,  1e5,  1e6,  1e7,
                                  1e8,  1e9,  1e10, 1e11, 1e12, 1e13, 1e14, 1e15,
                                  1e16, 1e17, 1e18, 1e19, 1e20, 1e21, 1e22};

// The number must fill the whole text: "1.5x", " 1" and "" all give nullopt, as does a value
// outside the range of double.
std::optional<double> ParseFloat(const std::string& s) {
  double d = 0;
  const char* b = s.data();
  const char* e = b + s.size();
  auto r = std::from_chars(b, e, d);
  if (r.ec != std::errc() || r.ptr != e) return std::nullopt;
  return d;
}

// The nearest double to an exact decimal amount.
double ExactToDouble(const Value& v) {
  // Both operands exact, so the one division rounds once, correctly.
  if (v.exact_units < (static_cast<unsigned __int128>(1) << 53) && v.exact_scale <= 22) {
    // 12345 with scale 2 becomes 12345.0 / 100.0, the double nearest 123.45. The test above also
    // keeps the narrowing to uint64_t lossless and the table index within its 23 entries.
    double d =
        static_cast<double>(static_cast<uint64_t>(v.exact_units)) / kExactPow10[v.exact_scale];
    return v.exact_negative ? -d : d;
  }
  // Wider amounts are rare; the text holds the same value, and parsing it
  // rounds correctly too.
  return ParseFloat(v.s).value_or(0);
}

std::optional<double> AsFloat(const Value& v) {
  switch (v.kind) {
    case ValueKind::kFloat32:
    case ValueKind::kFloat64:
      return v.f;
    case ValueKind::kInt64:
      return static_cast<double>(v.i);
    case ValueKind::kText:
    case ValueKind::kBytes:
      if (v.exact) return ExactToDouble(v);
      return ParseFloat(v.s);
    default:
      return std::nullopt;
  }
}

// An integer read from a value: the number, or why there is none.
struct IntRead {
  // The default state is kUnsupported, so a plain {} returned by the readers below means "not an
  // integer".
  enum { kOk, kUnsupported, kOutOfRange } state = kUnsupported;
  int64_t x = 0;
};

IntRead ExactToInt(const Value& v) {
  // An amount with a scale is written with a decimal point ("12.00"), which
  // is not the text of an integer, even when its fraction is zero.
  if (v.exact_scale > 0) return {};
  const unsigned __int128 m = v.exact_units;
  // The negative side reaches one further: the limit is 2^63 - 1 for positive amounts and 2^63 for
  // negative ones.
  const unsigned __int128 limit =
      static_cast<unsigned __int128>(std::numeric_limits<int64_t>::max()) +
      (v.exact_negative ? 1 : 0);
  if (m > limit) return {IntRead::kOutOfRange, 0};
  const auto u = static_cast<uint64_t>(m);
  // The negation is done unsigned because 2^63 has no positive int64_t. For u = 2^63, 0 - u is
  // 2^63 again, and the cast turns it into the minimum int64_t.
  return {IntRead::kOk, v.exact_negative ? static_cast<int64_t>(0 - u) : static_cast<int64_t>(u)};
}

IntRead AsInt(const Value& v) {
  switch (v.kind) {
    case ValueKind::kInt64:
      return {IntRead::kOk, v.i};
    case ValueKind::kText:
    case ValueKind::kBytes: {
      if (v.exact) return ExactToInt(v);
      int64_t x = 0;
      const char* b = v.s.data();
      const char* e = b + v.s.size();
      // from_chars accepts a leading '-' but no '+', so the plus sign is stepped over by hand.
      if (b != e && *b == '+') ++b;
      auto r = std::from_chars(b, e, x);
      if (r.ec != std::errc() || r.ptr != e) return {};
      return {IntRead::kOk, x};
    }
    default:
      return {};
  }
}

// These are Go's type names, which the conversion error texts use: bytes appear as "[]uint8" and a
// timestamp as "time.Time".
const char* KindName(ValueKind k) {
  switch (k) {
    case ValueKind::kNull:
      return "NULL";
    case ValueKind::kInt64:
      return "int64";
    case ValueKind::kFloat32:
      return "float32";
    case ValueKind::kFloat64:
      return "float64";
    case ValueKind::kBool:
      return "bool";
    case ValueKind::kText:
      return "string";
    case ValueKind::kBytes:
      return "[]uint8";
    case ValueKind::kTimestamp:
      return "time.Time";
  }
  return "?";
}

// Reads the value as int64_t through AsInt, then narrows it to T. *out is written only when the
// number fits, so a failed conversion leaves the destination as it was.
template <typename T>
base::Result<void> PutInt(const Value& v, T* out, const char* tname, const auto& fail) {
  IntRead x = AsInt(v);
  if (x.state == IntRead::kUnsupported)
    return fail(base::Sprintf("converting %s %s to a %s is unsupported", KindName(v.kind),
                              v.DebugString(), tname));
  // In this state x.x is only 0, so the message shows the value's own text instead.
  if (x.state == IntRead::kOutOfRange)
    return fail(base::Sprintf("converting %s to a %s: value out of range", v.s, tname));
  // Catches numbers that fit int64_t but not T: 300 into an int8_t fails here, while 127 passes.
  // For T = int64_t the test is never true.
  if (x.x < std::numeric_limits<T>::min() || x.x > std::numeric_limits<T>::max()) {
    return fail(
        base::Sprintf("converting %s to a %s: value out of range", std::to_string(x.x), tname));
  }
  *out = static_cast<T>(x.x);
  return {};
}

}  // namespace

// Picks the conversion by the pointer type held in d. On failure the destination keeps its old
// content. NULL is accepted by the optional and byte vector destinations and is an error for the
// others.
base::Result<void> ConvertInto(const Value& v, const Dest& d, size_t index, std::string_view name) {
  auto fail = [&](const std::string& why) -> base::Result<void> {
    return base::Fail(base::Sprintf("sql: Scan error on column index %d, name %q: %s", int(index),
                                    std::string(name), why),
                      base::ErrorKind::kInvalidArgument);
  };
  auto unsupported = [&](const char* dest) {
    return fail(base::Sprintf("unsupported Scan, storing driver.Value type %s into type %s",
                              KindName(v.kind), dest));
  };
  if (auto* p = std::get_if<std::string*>(&d)) {
    if (!AssignText(v, **p)) return fail("converting NULL to string is unsupported");
  } else if (auto* p = std::get_if<std::optional<std::string>*>(&d)) {
    std::optional<std::string>& o = **p;
    if (v.IsNull()) {
      o.reset();
    } else {
      // Text kept from the row before keeps its capacity.
      if (!o) o.emplace();
      AssignText(v, *o);
    }
  } else if (auto* p = std::get_if<double*>(&d)) {
    if (v.IsNull()) return fail("converting NULL to float64 is unsupported");
    auto f = AsFloat(v);
    if (!f) return unsupported("*float64");
    **p = *f;
  } else if (auto* p = std::get_if<std::optional<double>*>(&d)) {
    if (v.IsNull()) {
      **p = std::nullopt;
    } else {
      auto f = AsFloat(v);
      if (!f) return unsupported("*sql.NullFloat64");
      **p = *f;
    }
  } else if (auto* p = std::get_if<int8_t*>(&d)) {
    return PutInt(v, *p, "int8", fail);
  } else if (auto* p = std::get_if<int16_t*>(&d)) {
    return PutInt(v, *p, "int16", fail);
  } else if (auto* p = std::get_if<int32_t*>(&d)) {
    return PutInt(v, *p, "int32", fail);
  } else if (auto* p = std::get_if<int64_t*>(&d)) {
    return PutInt(v, *p, "int64", fail);
  } else if (auto* p = std::get_if<std::vector<uint8_t>*>(&d)) {
    // NULL and an empty value both leave an empty vector, so a caller that must tell them apart
    // has to look at the raw row.
    if (v.IsNull()) {
      (*p)->clear();
    } else if (v.kind == ValueKind::kBytes || v.kind == ValueKind::kText) {
      (*p)->assign(v.s.begin(), v.s.end());
    } else {
      return unsupported("*[]uint8");
    }
  } else if (auto* p = std::get_if<Timestamp*>(&d)) {
    if (v.kind != ValueKind::kTimestamp) return unsupported("*time.Time");
    **p = v.ts;
  } else if (auto* p = std::get_if<base::Time*>(&d)) {
    if (v.kind != ValueKind::kTimestamp) return unsupported("*time.Time");
    // A Timestamp may hold a value that base::Time cannot, so this conversion can fail where the
    // Timestamp destination above succeeds.
    auto t = v.ts.ToTime();
    if (!t) return fail("timestamp " + v.ts.String() + " out of range");
    **p = *t;
  } else if (auto* p = std::get_if<bool*>(&d)) {
    // Besides real booleans, only the integers 0 and 1 are taken. An integer 2 or the text "true"
    // is unsupported.
    if (v.kind == ValueKind::kBool) {
      **p = v.b;
    } else if (v.kind == ValueKind::kInt64 && (v.i == 0 || v.i == 1)) {
      **p = v.i == 1;
    } else {
      return unsupported("*bool");
    }
  }
  return {};
}

// ---- RowIter ----

RowIter::RowIter(DB* db, std::unique_ptr<Conn> conn, std::unique_ptr<Rows> rows)
    : db_(db), conn_(std::move(conn)), rows_(std::move(rows)) {
  // Kept here because Release drops rows_, while Columns, ColumnInfo and the column names in Scan
  // errors are still wanted afterwards.
  if (rows_) cols_ = rows_->Columns();
}

// The members start from their empty defaults, so the Close inside the assignment finds nothing to
// release.
RowIter::RowIter(RowIter&& o) noexcept { *this = std::move(o); }

// Closes this iterator's own request first, so that its connection goes back to the pool before
// the members are overwritten. The moved-from iterator is left without rows, connection or DB, so
// its destructor releases nothing.
RowIter& RowIter::operator=(RowIter&& o) noexcept {
  if (this != &o) {
    (void)Close();
    db_ = o.db_;
    conn_ = std::move(o.conn_);
    rows_ = std::move(o.rows_);
    row_ = std::move(o.row_);
    cols_ = std::move(o.cols_);
    have_row_ = o.have_row_;
    err_ = std::move(o.err_);
    o.db_ = nullptr;
  }
  return *this;
}

// An iterator dropped half-way still returns its connection. The error is lost here, so a caller
// who needs it must call Close.
RowIter::~RowIter() { (void)Close(); }

std::vector<std::string> RowIter::Columns() const {
  std::vector<std::string> out;
  for (const auto& c : cols_) out.push_back(c.ColName);
  return out;
}

// Once the rows end or fail, Release clears rows_, and further calls return false at once.
bool RowIter::Next() {
  have_row_ = false;
  if (!rows_) return false;
  auto n = rows_->Next(row_);
  if (!n) {
    // Stored before Release, which records a close error only if err_ is empty, so the first
    // failure is the one Err reports.
    err_ = n.error();
    Release();
    return false;
  }
  if (!*n) {
    // Closing the rows can itself fail at this point, so a false result means a clean end only if
    // Err is empty.
    Release();
    return false;
  }
  have_row_ = true;
  return true;
}

base::Result<void> RowIter::Scan(std::initializer_list<Dest> dests) const {
  return Scan(std::span<const Dest>(dests.begin(), dests.size()));
}

base::Result<void> RowIter::Scan(const std::vector<Dest>& dests) const {
  return Scan(std::span<const Dest>(dests));
}

base::Result<void> RowIter::Scan(std::span<const Dest> dests) const {
  if (!have_row_)
    return base::Fail("sql: Scan called without calling Next", base::ErrorKind::kInvalidArgument);
  if (dests.size() != row_.size()) {
    return base::Fail(base::Sprintf("sql: expected %d destination arguments in Scan, not %d",
                                    int(row_.size()), int(dests.size())),
                      base::ErrorKind::kInvalidArgument);
  }
  const auto& cols = cols_;
  for (size_t i = 0; i < dests.size(); ++i) {
    // A view: the name is only read when the conversion fails.
    std::string_view name = i < cols.size() ? std::string_view(cols[i].ColName) : "";
    // Stops at the first column that fails. The destinations before it have already been
    // overwritten.
    if (auto r = ConvertInto(row_[i], dests[i], i, name); !r) return r;
  }
  return {};
}

// The rows are closed before the connection goes back, so that the next user does not get one with
// a response still in progress. Calling it again does nothing, since both pointers are then null.
void RowIter::Release() {
  if (rows_) {
    auto r = rows_->Close();
    if (!r && !err_) err_ = r.error();
    rows_.reset();
  }
  if (conn_ && db_) db_->Release(std::move(conn_));
  conn_.reset();
}

// Returns only an error that arises during this call. One that Next already stored stays in Err
// and is not reported twice, and a second Close succeeds.
base::Result<void> RowIter::Close() {
  have_row_ = false;
  std::optional<base::Error> before = err_;
  Release();
  if (err_ && !before) return std::unexpected(*err_);
  return {};
}

base::Result<void> RowIter::ExtendDeadline(base::Duration d) {
  if (!conn_) return {};
  return conn_->ExtendStatementDeadline(d);
}

// ---- DB ----

DB::DB(Connector connector) : connector_(std::move(connector)) {}

DB::~DB() { Close(); }

void DB::SetMaxOpenConns(int n) {
  base::MutexLock lk(mu_);
  max_open_ = std::max(n, 0);
  // Keeps max_idle_ within max_open_ when there is a limit: setting 1 also lowers the default idle
  // maximum of 2 to 1.
  if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
  // A raised limit may let waiting requests open a connection, so they all check again.
  cv_.notify_all();
}

void DB::SetMaxIdleConns(int n) {
  // Declared outside the locked block so that the connections are destroyed after mu_ is released.
  std::deque<std::unique_ptr<Conn>> surplus;
  {
    base::MutexLock lk(mu_);
    max_idle_ = std::max(n, 0);
    if (max_open_ > 0 && max_idle_ > max_open_) max_idle_ = max_open_;
    while (int(idle_.size()) > max_idle_) {
      // Takes from the back, the connections returned most recently. Each one removed also leaves
      // open_, which frees a slot for a waiter.
      surplus.push_back(std::move(idle_.back()));
      idle_.pop_back();
      --open_;
    }
    cv_.notify_all();
  }
}

// Connections in use stay counted in open_ until Release discards them on seeing closed_. Waiting
// requests wake and fail with kClosed.
void DB::Close() {
  std::deque<std::unique_ptr<Conn>> idle;
  {
    base::MutexLock lk(mu_);
    closed_ = true;
    idle.swap(idle_);
    open_ -= int(idle.size());
    cv_.notify_all();
  }
}

DB::Stats DB::GetStats() const {
  base::MutexLock lk(mu_);
  // open_ counts idle connections, those in use and those still being dialled, since Acquire
  // counts a connection before it connects.
  return Stats{open_, int(idle_.size()), waiting_, waits_};
}

// After every wake the loop starts over with the closed flag, then an idle connection, then a free
// slot, because another thread may have taken what caused the wake.
base::Result<std::unique_ptr<Conn>> DB::Acquire() {
  base::UniqueLock lk(mu_);
  bool counted = false;
  for (;;) {
    if (closed_) return base::Fail("sql: database is closed", base::ErrorKind::kClosed);
    if (!idle_.empty()) {
      // The connection idle for longest goes first. It stays counted in open_ while it is reset
      // outside the lock.
      auto c = std::move(idle_.front());
      idle_.pop_front();
      lk.Unlock();
      base::Result<void> ready = c->ResetSession();
      if (ready) ready = Prepare(*c);
      if (ready) return c;
      // Destroyed before the lock is taken again, so that closing it does not hold up other
      // threads.
      c.reset();
      lk.Lock();
      --open_;
      cv_.notify_all();
      // A connection the server dropped while idle: try the next one.
      if (ready.error().kind() == base::ErrorKind::kClosed) continue;
      return std::unexpected(ready.error());
    }
    if (max_open_ == 0 || open_ < max_open_) break;
    // A request may wake and wait several times, but adds to waits_ only once.
    if (!counted) {
      counted = true;
      ++waits_;
    }
    ++waiting_;
    cv_.wait(lk.native());
    --waiting_;
  }
  // The slot is taken before unlocking. Otherwise several threads could see the same free slot
  // while dialling and exceed max_open_. Both failure paths below give it back and wake the
  // waiters.
  ++open_;
  lk.Unlock();
  auto li = connector_.Connect(Context{}, &Conn::Login);
  if (!li) {
    base::MutexLock g(mu_);
    --open_;
    cv_.notify_all();
    return std::unexpected(li.error());
  }
  // Conn::Login is the only login step used here.
  std::unique_ptr<Conn> c(static_cast<Conn*>(li->release()));
  if (auto ready = Prepare(*c); !ready) {
    c.reset();
    base::MutexLock g(mu_);
    --open_;
    cv_.notify_all();
    return std::unexpected(ready.error());
  }
  return c;
}

base::Result<void> DB::Prepare(Conn& c) {
  // Set before the session setup, so the setup statement runs under the same deadline as later
  // requests.
  c.SetStatementTimeout(statement_timeout_, ack_wait_);
  if (session_setup_.empty()) return {};
  auto r = c.Exec(session_setup_, {});
  if (r) return {};
  c.Close();
  // Passed on unwrapped so that WithRetry can still recognize it as a bad connection.
  if (IsBadConnection(r.error())) return std::unexpected(r.error());
  // kClosed becomes kIo because Acquire takes kClosed from an idle connection as a sign to try the
  // next one. A failed setup has to reach the caller instead.
  return base::Fail(
      "login error: session setup failed: " + r.error().message(),
      r.error().kind() == base::ErrorKind::kClosed ? base::ErrorKind::kIo : r.error().kind(),
      r.error().number());
}

void DB::Release(std::unique_ptr<Conn> c) {
  std::unique_ptr<Conn> discard;
  {
    base::MutexLock lk(mu_);
    // A connection goes back to the idle queue only if it is good, the pool is open and there is
    // room. Otherwise discard holds it until mu_ is released and closes it then.
    if (!c->Good() || closed_ || int(idle_.size()) >= max_idle_) {
      discard = std::move(c);
      --open_;
    } else {
      idle_.push_back(std::move(c));
    }
    // Needed in both cases: a waiter can use either the idle connection or the slot that was
    // freed.
    cv_.notify_all();
  }
}

// Calls f at most three times, for attempts 0, 1 and 2. Each call starts from scratch, so f must
// acquire its own connection, give it back on failure, and set broken if it was no longer good.
template <typename F>
auto DB::WithRetry(F&& f) -> decltype(f(std::declval<bool&>())) {
  for (int attempt = 0;; ++attempt) {
    bool broken = false;
    auto r = f(broken);
    if (r || attempt == 2) return r;
    // A connection that broke under the request counts as a bad
    // connection, except when the statement ran out of time (running it
    // again would only multiply the wait) or was cancelled.
    const base::Error& e = r.error();
    bool retry = IsBadConnection(e) || (broken && e.kind() != base::ErrorKind::kTimeout &&
                                        e.kind() != base::ErrorKind::kCanceled);
    if (!retry) return r;
  }
}

base::Result<void> DB::Ping() {
  return WithRetry([&](bool& broken) -> base::Result<void> {
    auto c = Acquire();
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->Ping();
    // Read before Release, which takes the connection away.
    broken = !(*c)->Good();
    Release(std::move(*c));
    return r;
  });
}

base::Result<void> DB::Exec(std::string_view text, const std::vector<Value>& args) {
  return WithRetry([&](bool& broken) -> base::Result<void> {
    auto c = Acquire();
    if (!c) return std::unexpected(c.error());
    auto r = (*c)->Exec(text, args);
    broken = !(*c)->Good();
    Release(std::move(*c));
    if (!r) return std::unexpected(r.error());
    return {};
  });
}

base::Result<RowIter> DB::Query(std::string_view text, const std::vector<Value>& args) {
  return WithRetry([&](bool& broken) -> base::Result<RowIter> {
    auto c = Acquire();
    if (!c) return std::unexpected(c.error());
    auto rows = (*c)->Query(text, args);
    if (!rows) {
      broken = !(*c)->Good();
      Release(std::move(*c));
      return std::unexpected(rows.error());
    }
    // From here the RowIter owns the connection. Errors met later while reading rows come out of
    // Next and are not retried.
    return RowIter(this, std::move(*c), std::move(*rows));
  });
}

base::Result<void> DB::QueryRow(std::string_view text, const std::vector<Value>& args,
                                std::initializer_list<Dest> dests) {
  auto it = Query(text, args);
  if (!it) return std::unexpected(it.error());
  if (!it->Next()) {
    // Next returns false for a failure as well as for an empty result, so the stored error is
    // checked before reporting kNoRows.
    if (it->Err()) return std::unexpected(*it->Err());
    return base::Fail(std::string(kNoRows), base::ErrorKind::kNotFound);
  }
  auto r = it->Scan(dests);
  // Rows after the first are dropped by closing. A Scan error takes precedence over a close error,
  // but the close runs in either case.
  auto c = it->Close();
  if (!r) return r;
  return c;
}

}  // namespace zi::tds
