// The database handle: a pool of wire-client connections behind Ping,
// Query, QueryRow and Exec, with rows read into typed destinations.
//
// Pool policy: at most `max open` connections exist (0: no limit); a request
// that finds none idle and the maximum reached waits for one to be released.
// Released connections stay idle up to `max idle`; broken ones are closed.
// An operation that fails with "bad connection" before anything reached the
// caller is retried on another connection (twice at most).
//
// Thread-safety: DB is shared by many threads; a RowIter belongs to one.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <initializer_list>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "base/error.h"
#include "base/mutex.h"
#include "tds/conn.h"
#include "tds/connector.h"

namespace zi::tds {

// Where one column goes.
using Dest = std::variant<std::string*, std::optional<std::string>*, double*,
                          std::optional<double>*, int8_t*, int16_t*, int32_t*, int64_t*,
                          std::vector<uint8_t>*, Timestamp*, base::Time*, bool*>;

// Converts one value into a destination. Errors name the column:
// "sql: Scan error on column index %d, name %q: %s".
base::Result<void> ConvertInto(const Value& v, const Dest& d, size_t index, std::string_view name);

// The error of a single-row query without a row.
inline constexpr std::string_view kNoRows = "sql: no rows in result set";
inline bool IsNoRows(const base::Error& e) {
  return e.kind() == base::ErrorKind::kNotFound && e.message() == kNoRows;
}

class DB;

class RowIter {
 public:
  RowIter(RowIter&&) noexcept;
  RowIter& operator=(RowIter&&) noexcept;
  ~RowIter();

  std::vector<std::string> Columns() const;
  // Advances; false at the end or on an error (see Err). Releases the
  // connection at the end.
  bool Next();
  // Reads the current row into destinations, in column order.
  base::Result<void> Scan(std::initializer_list<Dest> dests) const;
  base::Result<void> Scan(const std::vector<Dest>& dests) const;
  // Allocates nothing once text and byte destinations have grown to their
  // working size.
  base::Result<void> Scan(std::span<const Dest> dests) const;
  const std::optional<base::Error>& Err() const { return err_; }
  // The current row's raw values and the columns' type information.
  const std::vector<Value>& Row() const { return row_; }
  const std::vector<ColumnStruct>& ColumnInfo() const { return cols_; }
  // Cancels an unfinished request and releases the connection.
  base::Result<void> Close();
  // Gives the statement `d` more time: the caller spent it on its own work
  // between rows (see Conn::ExtendStatementDeadline). Nothing once the rows
  // are done.
  base::Result<void> ExtendDeadline(base::Duration d);

 private:
  friend class DB;
  RowIter(DB* db, std::unique_ptr<Conn> conn, std::unique_ptr<Rows> rows);
  void Release();

  DB* db_ = nullptr;
  std::unique_ptr<Conn> conn_;
  std::unique_ptr<Rows> rows_;
  std::vector<Value> row_;
  std::vector<ColumnStruct> cols_;
  bool have_row_ = false;
  std::optional<base::Error> err_;
};

class DB {
 public:
  // No connection is made yet.
  explicit DB(Connector connector);
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  void SetMaxOpenConns(int n);
  void SetMaxIdleConns(int n);
  // A statement every connection runs before its first request and again
  // after each session reset (which may restore the login's defaults).
  // Failing, it closes the connection and is reported like a failed login:
  // "login error: session setup failed: ...". Set-up only.
  void SetSessionSetup(std::string statement) { session_setup_ = std::move(statement); }
  // Replaces the statement deadline (kStatementTimeout) and the wait for a
  // cancellation's acknowledgement; tests use short ones. Set-up only.
  void SetStatementTimeout(base::Duration timeout, base::Duration ack_wait = kAttentionAckWait) {
    statement_timeout_ = timeout;
    ack_wait_ = ack_wait;
  }
  // Closes idle connections; later requests fail with "sql: database is closed".
  void Close();

  base::Result<void> Ping();
  base::Result<RowIter> Query(std::string_view text, const std::vector<Value>& args = {});
  // The first row into `dests`; kNoRows (kind kNotFound) without a row.
  base::Result<void> QueryRow(std::string_view text, const std::vector<Value>& args,
                              std::initializer_list<Dest> dests);
  base::Result<void> Exec(std::string_view text, const std::vector<Value>& args = {});

  struct Stats {
    int open = 0;
    int idle = 0;
    int waiting = 0;     // requests waiting now
    uint64_t waits = 0;  // requests that had to wait, in total
  };
  Stats GetStats() const;

 private:
  friend class RowIter;
  base::Result<std::unique_ptr<Conn>> Acquire();
  // Applies the statement deadline and runs the session setup; false (with
  // the error) when the connection must go.
  base::Result<void> Prepare(Conn& c);
  void Release(std::unique_ptr<Conn> c);
  template <typename F>
  auto WithRetry(F&& f) -> decltype(f(std::declval<bool&>()));

  Connector connector_;
  base::Duration statement_timeout_ = kStatementTimeout;
  base::Duration ack_wait_ = kAttentionAckWait;
  std::string session_setup_;
  // Guards the pool's fields below; a leaf: connections are made, reset and
  // closed outside it.
  mutable base::Mutex mu_;
  std::condition_variable cv_;
  std::deque<std::unique_ptr<Conn>> idle_ ZI_GUARDED_BY(mu_);
  int open_ ZI_GUARDED_BY(mu_) = 0;
  int max_open_ ZI_GUARDED_BY(mu_) = 0;
  int max_idle_ ZI_GUARDED_BY(mu_) = 2;
  int waiting_ ZI_GUARDED_BY(mu_) = 0;
  uint64_t waits_ ZI_GUARDED_BY(mu_) = 0;
  bool closed_ ZI_GUARDED_BY(mu_) = false;
};

}  // namespace zi::tds
