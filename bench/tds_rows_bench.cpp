// Decoding rows of the query-statistics shape (sql_handle varbinary(64), two
// ints, varchar(16), two datetimes, two bigints) from an in-memory token
// stream: rows/s, bytes/s, and heap allocations per row in the steady state.
// The counting operator new below pairs malloc with free on purpose.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "tds/tokens.h"

namespace {

// Measures token decoding without a network. BuildResponse writes a complete server response into
// memory, ReplayTransport serves those bytes to a Session, and BM_DecodeQueryStatsRows pulls items
// from a TokenProcessor until the response ends. The session lives through all passes, while the
// transport is rewound and a new processor made for each. This counter, raised by the replaced
// operator new, is read after the column metadata and again at the DONE token, so the difference
// is what the rows cost.
std::atomic<uint64_t> g_allocs{0};

}  // namespace

// A zero size asks for one byte, because malloc(0) may return null and would then be taken for
// exhaustion.
void* operator new(size_t n) {
  g_allocs.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
  throw std::bad_alloc();
}
void operator delete(void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }

namespace zi::tds {
namespace {

using Bytes = std::vector<uint8_t>;

void Put(Bytes& b, std::initializer_list<int> v) {
  for (int x : v) b.push_back(static_cast<uint8_t>(x));
}
// Appends the low n bytes of v, lowest first: 45000 (0xAFC8) in 4 bytes becomes C8 AF 00 00. n
// must not exceed 8, or the shift would reach the width of v.
void PutLE(Bytes& b, uint64_t v, int n) {
  for (int i = 0; i < n; ++i) b.push_back(static_cast<uint8_t>(v >> (8 * i)));
}
// The length goes in one byte and counts characters, not bytes, so a name can have at most 255.
// Each ASCII character followed by a zero byte is its UTF-16LE form.
void PutName(Bytes& b, const char* name) {
  b.push_back(static_cast<uint8_t>(std::strlen(name)));
  for (const char* p = name; *p; ++p) Put(b, {*p, 0});
}

// One response: COLMETADATA, `rows` ROW tokens, DONE; cut into 4096-byte packets.
Bytes BuildResponse(int rows, size_t* body_bytes) {
  Bytes body;
  Put(body, {0x81});
  // The column count must equal the number of col calls below, and each row must supply its values
  // in the same order.
  PutLE(body, 8, 2);
  auto col = [&](std::initializer_list<int> type_info, const char* name) {
    PutLE(body, 0, 4);
    PutLE(body, 0x09, 2);
    Put(body, type_info);
    PutName(body, name);
  };
  col({0xA5, 64, 0}, "sql_handle");
  col({0x26, 4}, "statement_start_offset");
  col({0x26, 4}, "statement_end_offset");
  col({0xA7, 16, 0, 0x09, 0x04, 0xD0, 0x00, 0x34}, "plan_kind");
  col({0x6F, 8}, "creation_time");
  col({0x6F, 8}, "last_execution_time");
  col({0x26, 8}, "execution_count");
  col({0x26, 8}, "total_worker_time");
  for (int r = 0; r < rows; ++r) {
    // Nothing separates the values, so each carries its own length: two bytes for the varbinary
    // and varchar columns, one for the others. A row takes 103 bytes including its token byte.
    Put(body, {0xD1});
    PutLE(body, 44, 2);
    for (int i = 0; i < 44; ++i) body.push_back(static_cast<uint8_t>(r + i));
    Put(body, {4});
    PutLE(body, static_cast<uint64_t>(r) * 2, 4);
    Put(body, {4});
    PutLE(body, static_cast<uint64_t>(r) * 2 + 100, 4);
    PutLE(body, 8, 2);
    for (char c : std::string("Compiled")) body.push_back(static_cast<uint8_t>(c));
    Put(body, {8});
    PutLE(body, 45000, 4);
    // A datetime is a day count since 1900 followed by 1/300-second ticks. A day has 86400 * 300 =
    // 25920000 ticks, so the modulo keeps the time within one day; row 300 is one second past
    // midnight.
    PutLE(body, static_cast<uint64_t>(r) % 25920000, 4);
    Put(body, {8});
    PutLE(body, 45001, 4);
    PutLE(body, 12345, 4);
    Put(body, {8});
    PutLE(body, static_cast<uint64_t>(r) * 7, 8);
    Put(body, {8});
    PutLE(body, static_cast<uint64_t>(r) * 1000003, 8);
  }
  // The 0x10 status bit marks the row count that follows as valid.
  Put(body, {0xFD, 0x10, 0x00, 0xC1, 0x00});
  PutLE(body, static_cast<uint64_t>(rows), 8);
  *body_bytes = body.size();

  Bytes wire;
  const size_t max_body = 4096 - 8;
  // Packets are cut by size alone, so a row may straddle two of them. The length in the header is
  // big-endian and includes the 8 header bytes: a 5000-byte body gives packets of 4096 and 920
  // bytes, the second marked as last.
  for (size_t off = 0; off < body.size(); off += max_body) {
    size_t n = std::min(max_body, body.size() - off);
    bool last = off + n == body.size();
    Put(wire, {0x04, last ? 1 : 0, static_cast<int>((n + 8) >> 8), static_cast<int>((n + 8) & 0xFF),
               0, 0, 1, 0});
    wire.insert(wire.end(), body.begin() + static_cast<long>(off),
                body.begin() + static_cast<long>(off + n));
  }
  return wire;
}

// Replays one byte sequence; Rewind starts it over.
class ReplayTransport : public Transport {
 public:
  // Keeps a reference, not a copy, so the bytes must outlive the transport.
  explicit ReplayTransport(const Bytes& data) : data_(data) {}
  void Rewind() { pos_ = 0; }
  base::Result<size_t> Read(std::span<uint8_t> buf) override {
    // The end of the data is reported as an error rather than as a read of zero bytes.
    if (pos_ >= data_.size()) return std::unexpected(EofError());
    size_t n = std::min(buf.size(), data_.size() - pos_);
    std::memcpy(buf.data(), data_.data() + pos_, n);
    pos_ += n;
    return n;
  }
  base::Result<void> Write(std::span<const uint8_t>) override { return {}; }
  void Close() override {}

 private:
  const Bytes& data_;
  size_t pos_ = 0;
};

void BM_DecodeQueryStatsRows(benchmark::State& state) {
  const int rows = static_cast<int>(state.range(0));
  size_t body_bytes = 0;
  Bytes wire = BuildResponse(rows, &body_bytes);
  ReplayTransport t(wire);
  // The packet size matches the one BuildResponse cuts to.
  Session session(&t, 4096);
  int64_t checksum = 0;
  // One untimed pass so the reusable buffers reach their working size.
  {
    TokenProcessor tp(session);
    while (true) {
      auto item = tp.Next();
      if (!item || !item->has_value()) break;
    }
  }
  uint64_t allocs_in_rows = 0;
  for (auto _ : state) {
    t.Rewind();
    TokenProcessor tp(session);
    // COLMETADATA allocates its column list once per response; count only
    // what the rows cost.
    auto first = tp.Next();
    if (!first || !first->has_value()) state.SkipWithError("no column metadata");
    uint64_t before = g_allocs.load(std::memory_order_relaxed);
    for (;;) {
      auto item = tp.Next();
      if (!item) {
        state.SkipWithError(item.error().message().c_str());
        break;
      }
      if (!item->has_value()) break;
      // Index 6 is execution_count, which is 7 * r, so 10000 rows add 349965000 per pass. Using
      // the value keeps the decoding from being optimised away.
      if (auto* row = std::get_if<RowRef>(&**item)) checksum += (*row->values)[6].i;
      // Taken at DONE, so the closing call to Next that returns no item is not counted.
      if (std::holds_alternative<Done>(**item)) {
        allocs_in_rows += g_allocs.load(std::memory_order_relaxed) - before;
      }
    }
  }
  benchmark::DoNotOptimize(checksum);
  state.SetItemsProcessed(state.iterations() * rows);
  // body_bytes leaves out the packet headers, so the rate is for token data only.
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * body_bytes));
  state.counters["allocs_per_row"] =
      static_cast<double>(allocs_in_rows) /
      static_cast<double>(state.iterations() * static_cast<uint64_t>(rows));
}
BENCHMARK(BM_DecodeQueryStatsRows)->Arg(10000);

}  // namespace
}  // namespace zi::tds

BENCHMARK_MAIN();
