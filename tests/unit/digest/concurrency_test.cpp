// Many tasks digest at once, each under the settings it was given.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "digest/digest.h"
#include "digest/mssql.h"
#include "digest/settings.h"

namespace zi::digest {
namespace {

// Settings are shared read-only between tasks: threads digesting the same
// statement under two different settings at once each get their own
// settings' result every time.
TEST(DigestConcurrencyTest, ParallelDigestsUnderSharedSettingsAgree) {
  Settings deny_uuid;
  deny_uuid.SetDenylistedTags({"uuid"});
  Settings allow_app;
  allow_app.SetAllowlistedTags({"app"});
  allow_app.SetMaxDigestLength(40);
  const std::string stmt =
      "/* app=web uuid=7 */ SELECT a FROM t WHERE id IN (SELECT id FROM u WHERE x = 5); SELECT "
      "(1),(2),(3)";
  struct Want {
    std::string digest;
    std::vector<Tag> tags;
  };
  auto want_of = [&](const Settings& s) {
    std::string buf = stmt;
    Result r = Digest(buf, s);
    return Want{std::string(r.digest), r.tags};
  };
  const Want want_deny = want_of(deny_uuid);
  const Want want_allow = want_of(allow_app);
  ASSERT_EQ(want_deny.tags, (std::vector<Tag>{{"app", "web"}}));
  ASSERT_NE(want_deny.digest, want_allow.digest) << "the length limit must show";

  std::atomic<int> mismatches{0};
  std::vector<std::thread> workers;
  for (int t = 0; t < 4; ++t) {
    workers.emplace_back([&, t] {
      std::string buf;
      for (int i = 0; i < 2000; ++i) {
        const bool deny = (i + t) % 2 == 0;
        buf = stmt;
        Result r = Digest(buf, deny ? deny_uuid : allow_app);
        const Want& want = deny ? want_deny : want_allow;
        if (r.digest != want.digest || r.tags != want.tags) mismatches.fetch_add(1);
      }
    });
  }
  for (auto& w : workers) w.join();
  EXPECT_EQ(mismatches.load(), 0);
}

}  // namespace
}  // namespace zi::digest
