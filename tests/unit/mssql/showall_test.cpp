// The store of server properties and variables: publication and its
// waiting readers, merging, readers that end with their ticker, and the
// ProductVersion and Amazon RDS readings.
#include "mssql/showall.h"

#include <gtest/gtest.h>

#include <thread>

namespace zi::mssql::showall {
namespace {

// Exercises Store, which holds the server properties as a Vars map shared between threads, and the
// functions that interpret such a map. The first SetVars with a non-empty map publishes the store
// and releases readers blocked in GetVars or GetVarsUnlessClosed; later calls merge into the map.
// GetVarsUnlessClosed also watches a tick queue and gives up if that closes before publication.
// ProductVersion, IsAmazonRDS and Get work on a plain Vars and need no store.
TEST(StoreTest, PublicationReleasesWaitingReaders) {
  Store store;
  EXPECT_FALSE(store.Published());
  EXPECT_FALSE(store.TryGetVars());
  std::vector<Vars> got(3);
  std::vector<std::thread> readers;
  // Each thread writes its own element of got, which was sized beforehand, so the references stay
  // valid. A reader may reach GetVars before or after SetVars; both must give the same map.
  for (auto& g : got) readers.emplace_back([&store, &g] { g = store.GetVars(); });
  store.SetVars({{"ProductVersion", "16.0.1000.6"}, {"Edition", "Developer"}});
  // Joining first makes the threads' writes visible and finished before got is compared.
  for (auto& t : readers) t.join();
  for (const auto& g : got) {
    EXPECT_EQ(g, (Vars{{"ProductVersion", "16.0.1000.6"}, {"Edition", "Developer"}}));
  }
  EXPECT_TRUE(store.Published());
  EXPECT_TRUE(store.Ready().Fired());
}

// Before publication an empty map must not release the readers; after it, the empty map must not
// wipe what is stored.
TEST(StoreTest, EmptyMapNeitherPublishesNorChanges) {
  Store store;
  store.SetVars({});
  EXPECT_FALSE(store.Published());
  EXPECT_FALSE(store.TryGetVars());

  store.SetVars({{"a", "1"}});
  store.SetVars({});
  EXPECT_EQ(store.TryGetVars(), (Vars{{"a", "1"}}));
}

// Here b goes from 1's neighbour value "2" to "3", c is added, and a stays although the second map
// lacks it.
TEST(StoreTest, MergesAddsAndOverwritesNeverRemoves) {
  Store store;
  store.SetVars({{"a", "1"}, {"b", "2"}});
  Vars before = store.GetVars();
  store.SetVars({{"b", "3"}, {"c", "4"}});
  EXPECT_EQ(store.GetVars(), (Vars{{"a", "1"}, {"b", "3"}, {"c", "4"}}));
  // A reader's copy is its own: later writes do not reach it.
  EXPECT_EQ(before, (Vars{{"a", "1"}, {"b", "2"}}));
}

TEST(StoreTest, GetVarsUnlessClosedEndsWhenTheTickQueueClosesFirst) {
  Store store;
  base::Chan<base::Time> ticks(1);
  ASSERT_TRUE(ticks.TrySend(base::Time{}));  // a tick on the way is consumed, not an end
  // The outer optional shows that the thread stored a result; the inner one is empty when the
  // queue closed before publication.
  std::optional<std::optional<Vars>> got;
  std::thread reader([&] { got = store.GetVarsUnlessClosed(ticks); });
  // The reader takes the pending tick and goes on waiting; only then the
  // queue closes.
  while (ticks.Len() != 0) std::this_thread::yield();
  ticks.Close();
  reader.join();
  ASSERT_TRUE(got);
  EXPECT_FALSE(*got);
  EXPECT_FALSE(store.Published());
}

TEST(StoreTest, GetVarsUnlessClosedReturnsThePublication) {
  Store store;
  base::Chan<base::Time> ticks(1);
  std::optional<std::optional<Vars>> got;
  std::thread reader([&] { got = store.GetVarsUnlessClosed(ticks); });
  ASSERT_TRUE(ticks.Send(base::Time{}));
  store.SetVars({{"a", "1"}});
  reader.join();
  ASSERT_TRUE(got && *got);
  EXPECT_EQ(**got, (Vars{{"a", "1"}}));

  // Once published, a closed tick queue no longer matters.
  ticks.Close();
  // Queue closed and store published hold at once here, and the publication has to win.
  EXPECT_EQ(store.GetVarsUnlessClosed(ticks), (Vars{{"a", "1"}}));
}

// Comparing addresses shows that both calls return the same object.
TEST(StoreTest, CurVarsIsOneStore) { EXPECT_EQ(&CurVars(), &CurVars()); }

// Exactly four dot-separated parts are required, and they stay text. Empty parts count, so "1..2."
// splits into "1", "", "2" and "", while three or five parts are an error.
TEST(ProductVersionTest, Table) {
  struct Case {
    std::optional<std::string> version;  // nullopt: no ProductVersion at all
    std::optional<std::array<std::string, 4>> want;
  } cases[] = {
      {"16.0.1000.6", std::array<std::string, 4>{"16", "0", "1000", "6"}},
      {"11.0.7001.0", std::array<std::string, 4>{"11", "0", "7001", "0"}},
      {"1..2.", std::array<std::string, 4>{"1", "", "2", ""}},
      {"16.0.1000", std::nullopt},
      {"16.0.1000.6.1", std::nullopt},
      {"16", std::nullopt},
      {"", std::nullopt},
      {std::nullopt, std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.version.value_or("<absent>"));
    Vars vars;
    // For nullopt the key is left out entirely, which must give the same error as an empty
    // version.
    if (c.version) vars["ProductVersion"] = *c.version;
    auto got = ProductVersion(vars);
    if (c.want) {
      ASSERT_TRUE(got);
      EXPECT_EQ(*got, *c.want);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(got.error().message(), "invalid ProductVersion");
    }
  }
}

// Both conditions must hold: a server name beginning with ec2amaz- in either letter case, and a
// flag of exactly "1". "01" fails, as does the name without its hyphen or with the text further
// in.
TEST(IsAmazonRDSTest, Table) {
  struct Case {
    std::optional<std::string> server_name, has_rdsadmin;
    bool want;
  } cases[] = {
      {"ec2amaz-abc123", "1", true},    {"EC2AMAZ-ABC123", "1", true},
      {"ec2amaz-abc123", "0", false},   {"ec2amaz-abc123", std::nullopt, false},
      {"ec2amaz-abc123", "01", false},  {"EC2AMAZ", "1", false},
      {"myhost-ec2amaz-1", "1", false}, {std::nullopt, "1", false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.server_name.value_or("<absent>") + "/" + c.has_rdsadmin.value_or("<absent>"));
    Vars vars;
    if (c.server_name) vars["ServerName"] = *c.server_name;
    if (c.has_rdsadmin) vars["HasRdsadminDatabase"] = *c.has_rdsadmin;
    EXPECT_EQ(IsAmazonRDS(vars), c.want);
  }
}

TEST(GetTest, AbsentIsEmpty) {
  Vars vars{{"a", "1"}};
  EXPECT_EQ(Get(vars, "a"), "1");
  // Through Get, an absent key cannot be told from one stored with an empty value.
  EXPECT_EQ(Get(vars, "b"), "");
}

}  // namespace
}  // namespace zi::mssql::showall
