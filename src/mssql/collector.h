// The frame every periodic server-metric collector runs in.
//
// A collector is a long-running task: once per tick of its `ticker`
// subscription it runs one query on the shared database handle, turns the
// rows into one telemetry Sample and puts that Sample on sample_queue. The
// frame owns what all collectors share:
//
//   - the query text, built once: AgentQueryComment followed by the SQL;
//   - a rate-limited error reporter with the prefix "<task name> error",
//     keyed by error code (DigestorCode), warning through the logger, no
//     call-stack frames, repeats at debug level;
//   - the check-in state: OK after every tick whose rows were read, Error
//     (empty text) after a failed query or row walk;
//   - RowsLoop, the row walk that reports, marks the check-in state and
//     always closes the result set.
//
// A concrete collector supplies a CollectorBody: its task name, its SQL, a
// row handler and an optional finishing step; a body may also read a single
// row instead of a row walk, reset its per-tick state before each query and
// end the collector after a tick. The task itself (check-in state, ticker
// subscription, every way out) is the task launcher's frame
// (task/launcher.h).
//
// Thread-safety: a Collector and its body belong to the one task that runs
// them. The database handle, the check-in table and the queues they are
// given are thread-safe themselves.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "health/checkin.h"
#include "log/log.h"
#include "log/logerr.h"
#include "polytick/polytick.h"
#include "tds/db.h"
#include "telemetry/telemetry.h"

namespace zi::mssql {

// The marker comment that starts every statement the agent sends, so that
// the agent's own statements can be told apart from the users' ones:
// "/*kxopts" + the first character of `tag_delimiters` + "sampleexplain*/ ".
// An empty `tag_delimiters` is a programming error (base::Fault).
std::string AgentQueryComment(std::string_view tag_delimiters);

// The longest name component taken from server data, in bytes. The scrubber
// writes ASCII only, so the cut never splits a character.
inline constexpr size_t kMaxComponentBytes = 64;

// `s` without Unicode white space at either end. Names come from the server
// padded with spaces (nchar columns); other white space is trimmed alike.
std::string_view TrimWhiteSpace(std::string_view s);

// A metric-name component from a name the server returned (a wait type, a
// database name, an I/O or page type): trimmed, scrubbed as
// telemetry::ScrubMetricNameComponent does and cut to its first
// kMaxComponentBytes bytes. Empty when nothing usable is left.
std::string ScrubMetricNameComponent(std::string_view raw);

// The row handler of RowsLoop: reads the current row and returns an error to
// stop the walk.
using RowHandler = std::function<base::Result<void>()>;

// Walks an open result set: calls `handler` for each row and stops at the
// first error it returns; without one, takes the result set's own error (an
// error that ended the iteration early). A non-empty error goes to `errors`
// when given; `state`, when given, becomes OK without an error and Error
// (empty text) with one. The result set is closed on every way out (its
// close error is not reported: the walk's outcome is already known). Returns
// the error met, if any.
//
// `Rows` is the database handle's RowIter or anything with the same
// `bool Next()`, `const std::optional<base::Error>& Err() const` and
// `Close()`.
template <class Rows>
base::Result<void> RowsLoop(Rows& rows, log::logerr::ErrorState* errors,
                            health::checkin::State* state, const RowHandler& handler) {
  struct Closer {
    Rows& rows;
    ~Closer() { (void)rows.Close(); }
  } closer{rows};
  std::optional<base::Error> err;
  while (rows.Next()) {
    if (auto r = handler(); !r) {
      err = std::move(r.error());
      break;
    }
  }
  if (!err && rows.Err()) err = *rows.Err();
  if (err && errors) errors->Update(*err);
  if (state) state->CondOk(!err.has_value());
  if (err) return std::unexpected(std::move(*err));
  return {};
}

// What the frame needs from the rest of the agent; the same for every
// collector of one process.
struct CollectorEnv {
  // The host number every Sample carries.
  uint64_t host = 0;
  // AgentQueryComment, built once at start-up.
  std::string query_comment = AgentQueryComment("= ");
  // The error reporter's loggers (warning and debug level of the process
  // logger when empty).
  log::LineFunc log_warnln;
  log::LineFunc log_debugln;
  // The error reporter's clock in seconds (the process uptime when empty).
  std::function<uint32_t()> uptime;
};

// The rate-limited error reporter of the task `name`: prefix "<name> error",
// keyed by error code (DigestorCode), no call-stack frames, warnings and
// repeats through `env`'s loggers.
std::unique_ptr<log::logerr::ErrorState> NewCollectorReporter(std::string_view name,
                                                              const CollectorEnv& env);

// Whole Unix seconds of `t`, as the telemetry timestamp.
telemetry::ts::Ts TickTs(base::Time t);

// One kind of collector: its name, its statement and what it makes of rows.
// The body keeps its per-task scan variables, allocated once.
class CollectorBody {
 public:
  virtual ~CollectorBody() = default;
  // The task name: check-in state, subscription and error-reporter prefix.
  virtual std::string_view Name() const = 0;
  // The statement, without AgentQueryComment.
  virtual std::string_view Sql() const = 0;
  // Reads the current row of `rows` and adds its points to `sample`. An
  // error stops the walk and drops the tick's Sample.
  virtual base::Result<void> Row(const tds::RowIter& rows, telemetry::Sample& sample) = 0;
  // Runs after a row walk without error; may add totals, check the Sample
  // or report to `errors`. The Sample is sent when it then holds a point.
  virtual void Finish(telemetry::Sample& sample, log::logerr::ErrorState& errors) {
    (void)sample;
    (void)errors;
  }

  // How the result is read.
  enum class Shape {
    // Every row through RowsLoop.
    kRows,
    // The first row only, as one record: no row is an error (tds::kNoRows)
    // like a failed query, both reported and marking the state Error; a
    // Sample that comes out without a point also marks the state Error, as
    // the record held nothing usable.
    kSingleRow,
  };
  virtual Shape ResultShape() const { return Shape::kRows; }

  // Runs at the start of every pass, just before the query: the place to
  // reset per-tick totals, which a failed row walk would otherwise carry
  // into the next tick.
  virtual void BeforeQuery() {}

  // Runs in Collector::Run after every tick whose result was read without
  // error, once its Sample was put on the queue (or left unsent for want of
  // a point). Returning false ends the collector; the body marks `state`
  // itself then.
  virtual bool AfterTick(health::checkin::State& state) {
    (void)state;
    return true;
  }
};

class Collector {
 public:
  // Builds the error reporter and the query text.
  Collector(std::unique_ptr<CollectorBody> body, const CollectorEnv& env);

  const std::string& Name() const { return name_; }
  // AgentQueryComment followed by the body's SQL.
  const std::string& QueryText() const { return query_; }
  log::logerr::ErrorState& Errors() { return *errors_; }
  CollectorBody& Body() { return *body_; }

  // One pass for the tick at `tick`: runs the query, walks the rows and
  // finishes the Sample. Returns the Sample to send, or nothing when the
  // query or the row walk failed or no point came out. Marks `state` as
  // described at the top of this file.
  std::optional<telemetry::Sample> Pass(base::Time tick, tds::DB& db,
                                        health::checkin::State& state);

  // Runs one Pass per tick until `ticks` closes and puts every Sample on
  // `samples`, waiting while it is full. Also returns if `samples` closes
  // (nothing could be delivered any more) or when the body's AfterTick
  // asks to end.
  void Run(base::Chan<telemetry::Sample>& samples, base::Chan<base::Time>& ticks, tds::DB& db,
           health::checkin::State& state);

 private:
  struct Outcome {
    bool read = false;  // the result was read without error
    std::optional<telemetry::Sample> sample;
  };
  Outcome Read(base::Time tick, tds::DB& db, health::checkin::State& state);
  Outcome ReadRows(telemetry::Sample sample, tds::DB& db, health::checkin::State& state);
  Outcome ReadSingleRow(telemetry::Sample sample, tds::DB& db, health::checkin::State& state);

  std::unique_ptr<CollectorBody> body_;
  const std::string name_;
  const uint64_t host_;
  const std::string query_;
  std::unique_ptr<log::logerr::ErrorState> errors_;
};

}  // namespace zi::mssql
