// Deadlock report processing: turns the XML of the agent's extended-events
// ring buffer into Deadlock records for the service API.
//
// One pass walks the ring buffer with expat (strict: a malformed document
// ends the pass with an error), keeps the xml_deadlock_report events it has
// not handed on before, fetches the SQL text behind every statement frame in
// one query, replaces the raw SQL of the graph by digests, compresses the
// graph and queues the records without waiting.
//
// Bounds: the ring buffer is streamed into the parser (gzip and UTF-16 are
// decoded on the way), so no whole copy of it is kept besides what the
// database handle returned. One pass keeps at most kMaxEventsPerPass events
// and kMaxHandlesPerPass statement frames; the events beyond are left for
// the next pass (ProcessOutcome::more). One event's graph may not exceed
// kMaxDetailsBytes, one attribute value kMaxAttributeBytes, one fetched text
// kMaxTextBytes (a longer text is replaced by the frame's own text).
//
// Thread-safety: the functions keep no state; a retriever belongs to the
// task that runs the passes.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "api/records.h"
#include "base/chan.h"
#include "base/clock.h"
#include "base/error.h"
#include "digest/settings.h"
#include "queries/digest_queue.h"
#include "tds/db.h"

namespace zi::deadlocks {

inline constexpr size_t kDeadlockQueueSize = 256;
inline constexpr int64_t kMaxEventAgeSeconds = 600;
inline constexpr size_t kMaxEventsPerPass = 1024;
inline constexpr size_t kMaxHandlesPerPass = 16384;
inline constexpr size_t kMaxDetailsBytes = 16 << 20;
inline constexpr size_t kMaxAttributeBytes = 64 << 10;
inline constexpr size_t kMaxTextBytes = 1 << 20;
// What the kept graphs of one pass, and the texts fetched for them, may add
// up to.
inline constexpr size_t kMaxPassDetailsBytes = 64 << 20;
inline constexpr size_t kMaxPassTextBytes = 64 << 20;
// The most a ring buffer may expand to: the session memory is clamped to
// 512 MiB, and its UTF-16 text is at most that.
inline constexpr size_t kMaxBufferBytes = size_t{512} << 20;
inline constexpr size_t kMaxSqlHandleHexDigits = 128;

// Whether `handle` is "0x" followed by an even, non-zero number of
// hexadecimal digits, at most kMaxSqlHandleHexDigits of them: the only form
// of a sqlhandle attribute that is ever written into a statement.
bool IsValidSqlHandle(std::string_view handle);

// Anything that can publish a query digest (the digest queue).
class QueryDigestor {
 public:
  virtual ~QueryDigestor() = default;
  virtual void QueueQueryDigest(api::Query q) = 0;
};

// QueryDigestor over the agent's DigestQueue (which may be absent).
class DigestQueueDigestor : public QueryDigestor {
 public:
  explicit DigestQueueDigestor(queries::DigestQueue* queue) : queue_(queue) {}
  void QueueQueryDigest(api::Query q) override {
    (void)queries::QueueQueryDigest(queue_, std::move(q));
  }

 private:
  queries::DigestQueue* queue_;
};

// Fetches the SQL text behind statement handles.
class SqlTextRetriever {
 public:
  virtual ~SqlTextRetriever() = default;
  // One text per handle, in order; an empty handle, one that is not a valid
  // handle, or one whose text has left the plan cache gives an empty text.
  // On error the texts read so far (the rest empty) and the error.
  virtual base::Result<void> Retrieve(const std::vector<std::string>& handles,
                                      std::vector<std::string>& texts) = 0;
};

// The statement Retrieve runs for `handles` (without the agent's comment):
// only the valid handles appear, as hexadecimal literals, each with its
// position in `handles`. Empty when no handle is valid.
std::string RetrieveSql(const std::vector<std::string>& handles);

// SqlTextRetriever over the shared database handle.
class DbSqlTextRetriever : public SqlTextRetriever {
 public:
  DbSqlTextRetriever(tds::DB* db, std::string query_comment)
      : db_(db), query_comment_(std::move(query_comment)) {}
  base::Result<void> Retrieve(const std::vector<std::string>& handles,
                              std::vector<std::string>& texts) override;

 private:
  tds::DB* db_;
  std::string query_comment_;
};

// How the ring buffer's data column was delivered.
enum class DataEncoding {
  kGzipUtf16Le,  // COMPRESS of the server's UTF-16LE text
  kText,         // text as the wire client delivers it (UTF-8)
};

// What ProcessBuffer needs besides the data.
struct PassParams {
  QueryDigestor* digestor = nullptr;  // may be null: nothing published
  base::Chan<api::Deadlock>* deadlock_queue = nullptr;
  SqlTextRetriever* retriever = nullptr;
  const digest::Settings* settings = nullptr;  // null: digest::DefaultSettings()
  int64_t prev_total_events_processed = -1;    // -1: none yet
  uint64_t last_sequence = 0;
  uint64_t host = 0;
  std::string product_name;
  std::string product_version;
  base::Time tick;
  bool disable_sampling = false;
};

struct PassOutcome {
  int64_t total_events_processed = -1;
  uint64_t last_sequence = 0;
  size_t handed_on = 0;
  // Events were left for the next pass because of the per-pass bounds; the
  // caller must read the buffer again even if the session did not move on.
  bool more = false;
  // The data held no text at all (the server's COMPRESS of an empty text):
  // nothing was read.
  bool empty = false;
};

// One pass over the ring buffer `data`. On error the outcome holds the
// deadlocks handed on before the failing event (their sequence is not
// advanced, so a later pass hands them on again).
struct PassResult {
  PassOutcome outcome;
  std::optional<base::Error> error;
};
PassResult ProcessBuffer(const PassParams& params, std::string_view data, DataEncoding encoding);

// Rewrites `deadlock.details` (the graph's XML) into its gzip-compressed form
// with digests in place of frame and inputbuf texts, using texts[index...]
// for its frames in order; fills queries and samples. Returns the index
// after this deadlock's frames.
base::Result<size_t> ProcessDeadlock(QueryDigestor* digestor, const digest::Settings& settings,
                                     const std::vector<std::string>& texts, size_t index,
                                     bool disable_sampling, api::Deadlock& deadlock);

// The product name of an EngineEdition: "SQL Server" for 1 to 4, "Azure SQL
// Database" for 5, empty otherwise.
std::string ProductName(int edition);

// gunzip of `data`, refusing more than `limit` bytes of output. Exposed for
// the tests.
base::Result<std::string> Gunzip(std::string_view data, size_t limit);

}  // namespace zi::deadlocks
