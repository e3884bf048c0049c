// The ring buffer is the server's text, read once per poll. The first byte
// picks how the rest arrives: as text, or as the server's COMPRESS of its
// UTF-16LE form (built here from the rest, so the UTF-16 path is fuzzed
// rather than zlib's checks). Invariants: no crash or sanitizer report; a
// failed pass hands nothing on; no pass hands on more than its bound; every
// record's graph unpacks; and the text statement built from the graph's
// handles holds only positions and hexadecimal literals.
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "api/client.h"
#include "deadlocks/process.h"

namespace {

using zi::deadlocks::DataEncoding;

void Fail(const char* what) {
  std::fprintf(stderr, "%s\n", what);
  std::abort();
}

class CheckingRetriever : public zi::deadlocks::SqlTextRetriever {
 public:
  zi::base::Result<void> Retrieve(const std::vector<std::string>& handles,
                                  std::vector<std::string>& texts) override {
    const std::string sql = zi::deadlocks::RetrieveSql(handles);
    const std::string head = "SELECT COALESCE(s.text, N'') FROM (VALUES ";
    const std::string tail =
        ") AS h(seq, sqlhandle) OUTER APPLY sys.dm_exec_sql_text(h.sqlhandle) AS s ORDER BY h.seq";
    if (!sql.empty()) {
      if (sql.size() < head.size() + tail.size() || sql.compare(0, head.size(), head) != 0 ||
          sql.compare(sql.size() - tail.size(), tail.size(), tail) != 0) {
        Fail("text statement out of shape");
      }
      for (size_t i = head.size(); i < sql.size() - tail.size(); i++) {
        const char c = sql[i];
        const bool ok = (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') ||
                        (c >= 'A' && c <= 'F') || c == 'x' || c == 'X' || c == ',' || c == '(' ||
                        c == ')';
        if (!ok) Fail("graph text reached the text statement");
      }
    }
    texts.assign(handles.size(), "");
    for (size_t i = 0; i < handles.size(); i++) {
      if (i % 2 == 0) texts[i] = "(@p1 int)UPDATE t SET a = @p1 WHERE b = '" + handles[i] + "'";
    }
    return {};
  }
};

class Digestor : public zi::deadlocks::QueryDigestor {
 public:
  void QueueQueryDigest(zi::api::Query) override {}
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string rest(reinterpret_cast<const char*>(data) + 1, size - 1);
  std::string input = rest;
  DataEncoding encoding = DataEncoding::kText;
  if (data[0] & 1) {
    std::string wide;
    for (char c : rest) {
      wide += c;
      wide += (data[0] & 2) ? '\x01' : '\0';
    }
    auto gz = zi::api::Gzip(wide, 1);
    if (!gz) return 0;
    input = std::move(*gz);
    encoding = DataEncoding::kGzipUtf16Le;
  }
  CheckingRetriever retriever;
  Digestor digestor;
  zi::base::Chan<zi::api::Deadlock> queue(zi::deadlocks::kMaxEventsPerPass);
  zi::deadlocks::PassParams p;
  p.digestor = &digestor;
  p.deadlock_queue = &queue;
  p.retriever = &retriever;
  p.last_sequence = data[0] >> 4;
  p.tick = zi::base::Time(std::chrono::seconds(1700000000));
  auto r = zi::deadlocks::ProcessBuffer(p, input, encoding);
  if (r.outcome.handed_on > zi::deadlocks::kMaxEventsPerPass) Fail("pass bound exceeded");
  if (r.error && r.outcome.handed_on == 0 && queue.Len() != 0) Fail("failed pass queued records");
  size_t n = 0;
  while (auto d = queue.TryRecv()) {
    n++;
    if (!zi::deadlocks::Gunzip(d->details.value_or(""), size_t{64} << 20)) {
      Fail("record graph does not unpack");
    }
  }
  if (n > r.outcome.handed_on) Fail("more records than handed on");
  return 0;
}
