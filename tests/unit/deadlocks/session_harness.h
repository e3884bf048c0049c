// What the deadlock session tests share: scenarios for the test SQL Server
// that answer the polling query by the read position it carries, a
// database handle on it, and the log lines of the run.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "api/client.h"
#include "base/mutex.h"
#include "deadlocks/session.h"
#include "log/log.h"
#include "tds/db.h"
#include "unit/deadlocks/ring_buffer.h"
#include "unit/tds/fakeserver.h"

namespace zi::deadlocks::testing {

// Keeps every log line.
class LogLines : public log::Sink {
 public:
  base::Result<void> WriteLine(std::string_view line) override {
    base::MutexLock l(mu_);
    lines_.emplace_back(line);
    return {};
  }
  std::vector<std::string> Lines() {
    base::MutexLock l(mu_);
    return lines_;
  }
  bool Has(std::string_view part) {
    for (const auto& l : Lines()) {
      if (l.find(part) != std::string::npos) return true;
    }
    return false;
  }

 private:
  base::Mutex mu_;
  std::vector<std::string> lines_ ZI_GUARDED_BY(mu_);
};

inline std::shared_ptr<LogLines> CaptureLog(log::LogLevel level = log::LogLevel::kInfo) {
  auto sink = std::make_shared<LogLines>();
  log::UseSink(sink, false);
  log::SetLevel(level);
  return sink;
}

inline std::string Hex(std::string_view bytes) {
  static const char* d = "0123456789ABCDEF";
  std::string out = "0x";
  for (unsigned char c : bytes) {
    out += d[c >> 4];
    out += d[c & 15];
  }
  return out;
}

// The server's COMPRESS of an nvarchar text: gzip of its UTF-16LE bytes
// (ASCII and Latin-1 texts only).
inline std::string CompressUtf16(std::string_view ascii) {
  std::string wide;
  for (char c : ascii) {
    wide += c;
    wide += '\0';
  }
  return *api::Gzip(wide, -1);
}

inline nlohmann::json PollColumns(bool compressed) {
  return nlohmann::json::array({
      {{"name", "id"}, {"type", "int"}},
      {{"name", "mm"}, {"type", "int"}},
      {{"name", "addr"}, {"type", "varchar(18)"}},
      {{"name", "tbs"}, {"type", "int"}},
      {{"name", "ct"}, {"type", "datetime"}},
      {{"name", "dec"}, {"type", "bigint"}},
      {{"name", "dbc"}, {"type", "bigint"}},
      {{"name", "bpc"}, {"type", "bigint"}},
      {{"name", "tbg"}, {"type", "bigint"}},
      {{"name", "ec"}, {"type", "bigint"}},
      {{"name", "edm"}, {"type", "bigint"}},
      {{"name", "tdl"}, {"type", "int"}},
      {{"name", "data"}, {"type", compressed ? "varbinary(max)" : "nvarchar(max)"}},
  });
}

struct PollAnswer {
  std::string address = "0x00000001A2B3C4D0";
  int64_t buffer_count = 5;
  std::string data;  // the ring buffer's XML; empty: none
  int64_t session_id = 65536;
};

// A polling-query entry that answers when the query carries this read
// position (prev_address, prev_count); with `compressed` the data goes as
// the server's COMPRESS of it.
inline nlohmann::json PollEntry(const std::string& prev_address, int64_t prev_count,
                                const PollAnswer& a, bool compressed = true) {
  nlohmann::json data;
  if (a.data.empty()) {
    // The server's COMPRESS of an empty text is a gzip stream, not nothing.
    data = compressed ? nlohmann::json(Hex(CompressUtf16(""))) : nlohmann::json("");
  } else {
    data = compressed ? nlohmann::json(Hex(CompressUtf16(a.data))) : nlohmann::json(a.data);
  }
  nlohmann::json row = {a.session_id,
                        2048,
                        a.address,
                        4096,
                        "2024-05-01T10:00:00",
                        0,
                        0,
                        a.buffer_count,
                        1000,
                        7,
                        3,
                        static_cast<int64_t>(a.data.size()),
                        data};
  return {
      {"regex", "CASE WHEN s\\.address = " + prev_address +
                    " AND s\\.buffer_processed_count = " + std::to_string(prev_count) + " THEN"},
      {"results", {{{"columns", PollColumns(compressed)}, {"rows", {row}}}}}};
}

// `queries`: a list of entries, or one entry alone (a brace list of one JSON
// value is that value, not a list).
inline nlohmann::json Scenario(const nlohmann::json& queries) {
  nlohmann::json list = queries.is_array() ? queries : nlohmann::json::array({queries});
  return {{"logins", {{{"user", "sa"}, {"password", "Passw0rd!"}}}}, {"queries", list}};
}

struct Server {
  tds::testing::FakeServer srv;
  std::optional<tds::DB> db;
  explicit Server(const nlohmann::json& scenario) : srv(scenario.dump()) {
    if (srv.port() != 0) {
      auto conn = tds::Connector::New(srv.ConnString("encrypt=disable"));
      if (conn) db.emplace(*conn);
    }
    EXPECT_TRUE(db.has_value()) << "the test SQL Server did not start";
  }
};

}  // namespace zi::deadlocks::testing
