// Many tasks digest at once while the tag sets are replaced.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "digest/digest.h"
#include "digest/mssql.h"
#include "digest/settings.h"

namespace zi::digest {
namespace {

TEST(DigestConcurrencyTest, ParallelDigestsAgreeWhileTagSetsChange) {
  ResetSettings();
  const std::string stmt =
      "/* app=web uuid=7 */ SELECT a FROM t WHERE id IN (SELECT id FROM u WHERE x = 5); SELECT (1),(2),(3)";
  std::string first = stmt;
  const std::string want(digest::Digest(first).digest);
  std::atomic<bool> stop{false};
  std::atomic<int> mismatches{0};
  std::thread setter([&] {
    for (int i = 0; !stop.load(); ++i) {
      SetDenylistedTags(i % 2 ? std::vector<std::string>{"uuid"} : std::vector<std::string>{});
      SetAllowlistedTags(i % 3 ? std::vector<std::string>{} : std::vector<std::string>{"app"});
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&] {
      std::string buf;
      for (int i = 0; i < 2000; ++i) {
        buf = stmt;
        auto r = digest::Digest(buf);
        if (r.digest != want || r.tags.empty() || r.tags.size() > 2) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  stop = true;
  setter.join();
  EXPECT_EQ(mismatches.load(), 0);
  ResetSettings();
}

}  // namespace
}  // namespace zi::digest
