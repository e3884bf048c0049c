// Streams a large result of the query-statistics shape through the database
// handle into destinations and prints rows/s and the peak resident memory.
// Run by bench/compare_tds.sh beside bench/freetds_rows.c.
//   tds_db_rows CONNECTION_STRING STATEMENT
#include <sys/resource.h>

#include <chrono>
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "tds/db.h"

// Runs one statement over a single connection, scans each row into typed variables and prints one
// summary line. Ping comes before the clock starts, so a connection failure is reported early and
// connection setup stays out of the timing, which spans the query and the reading of its rows. A
// failure at any step prints its message and exits with 1; wrong usage exits with 2.
int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: tds_db_rows CONNECTION_STRING STATEMENT\n");
    return 2;
  }
  auto conn = zi::tds::Connector::New(argv[1]);
  if (!conn) {
    std::fprintf(stderr, "%s\n", conn.error().message().c_str());
    return 1;
  }
  zi::tds::DB db(*conn);
  db.SetMaxOpenConns(1);
  if (auto p = db.Ping(); !p) {
    std::fprintf(stderr, "%s\n", p.error().message().c_str());
    return 1;
  }
  std::vector<uint8_t> handle;
  int32_t start = 0, end = 0;
  std::optional<std::string> plan;
  zi::base::Time created, last;
  int64_t count = 0, elapsed = 0, sum = 0;
  uint64_t rows = 0;
  auto t0 = std::chrono::steady_clock::now();
  auto it = db.Query(argv[2]);
  if (!it) {
    std::fprintf(stderr, "%s\n", it.error().message().c_str());
    return 1;
  }
  while (it->Next()) {
    // Destinations are matched by position, so the statement must return these eight columns in
    // this order.
    if (auto r = it->Scan({&handle, &start, &end, &plan, &created, &last, &count, &elapsed}); !r) {
      std::fprintf(stderr, "%s\n", r.error().message().c_str());
      return 1;
    }
    // Printing this sum lets runs over the same data be compared.
    sum += count + elapsed + start + end + int64_t(handle.size());
    ++rows;
  }
  // Next returns false both at the end and on failure; without this check a broken stream would
  // pass for a short result.
  if (it->Err()) {
    std::fprintf(stderr, "%s\n", it->Err()->message().c_str());
    return 1;
  }
  double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
  rusage ru{};
  getrusage(RUSAGE_SELF, &ru);
  std::printf("zi-tds  rows=%llu seconds=%.3f rows_per_s=%.0f maxrss_kb=%ld checksum=%lld\n",
              static_cast<unsigned long long>(rows), secs, double(rows) / secs, ru.ru_maxrss,
              static_cast<long long>(sum));
  return 0;
}
