// Shows a handle's pool limits by behaviour: `max_open` requests with open
// result sets hold every connection, one more waits until one is released,
// and after all are released `max_idle` connections stay open.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tds/db.h"

namespace zi::mssql::testing {

// The scenario entry the check queries (several rows, so a result set stays
// open after the first row).
inline constexpr const char* kPoolQueryEntry =
    R"({"text": "select pool rows", "results": [{"columns": [{"name": "n", "type": "int"}], "rows": [[1], [2], [3]]}]})";

inline void ExpectPoolLimits(tds::DB& db, int max_open, int max_idle) {
  std::vector<tds::RowIter> busy;
  for (int i = 0; i < max_open; i++) {
    auto it = db.Query("select pool rows");
    ASSERT_TRUE(it.has_value()) << it.error().message();
    ASSERT_TRUE(it->Next());
    busy.push_back(std::move(*it));
  }
  EXPECT_EQ(db.GetStats().open, max_open);
  auto extra = std::async(std::launch::async, [&db] {
    auto it = db.Query("select pool rows");
    if (!it) return false;
    bool ok = it->Next();
    (void)it->Close();
    return ok;
  });
  // Wait (in real time, without a limit of our own) for the extra request
  // to queue behind the busy connections.
  while (db.GetStats().waiting == 0) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  EXPECT_EQ(db.GetStats().open, max_open);
  (void)busy.back().Close();
  EXPECT_TRUE(extra.get());
  for (auto& it : busy) (void)it.Close();
  EXPECT_EQ(db.GetStats().idle, max_idle);
  EXPECT_EQ(db.GetStats().open, max_idle);
}

}  // namespace zi::mssql::testing
