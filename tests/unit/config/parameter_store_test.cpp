/*
 * Runs ReadParameterStore against a scripted fake that answers by path and continuation token.
 * Each test loads pages or failures, passes a comma-separated prefix list, and checks the merged
 * values or the error, mostly together with the calls the fake recorded. The call list matters as
 * much as the values, since it shows when paging stops and which prefixes were asked for.
 */
#include "config/parameter_store.h"

#include <gtest/gtest.h>

#include "fakes/fake_parameter_store.h"

namespace zi::config {
namespace {

using fakes::FakeParameterStore;
using fakes::Param;
using Values = std::map<std::string, std::string>;

TEST(ReadParameterStore, PrefixesPagesAndFirstTakenWins) {
  FakeParameterStore store;
  // The second argument is the token a request must carry to get this page, and the string after
  // the parameters is the token for the next one. Here nullopt starts the listing and t1 continues
  // it. A name equal to the prefix, or shorter, leaves nothing after the cut and is dropped, as is
  // a parameter without a name.
  store.AddPage("/app/", std::nullopt,
                {{Param("/app/log-dir", "/from/app"), Param("/app/", "too short"),
                  Param("/app", "shorter"), Parameter{std::nullopt, std::string("no name")}},
                 std::string("t1")});
  // A name outside the prefix is kept whole instead of being cut, and a missing value becomes an
  // empty string.
  store.AddPage("/app/", std::string("t1"),
                {{Param("/app/host-id", "17"), Param("/elsewhere/x-option", "whole name"),
                  Parameter{std::string("/app/empty"), std::nullopt}},
                 std::nullopt});
  // An empty next token ends the listing just as nullopt does.
  store.AddPage("/common/", std::nullopt,
                {{Param("/common/log-dir", "/from/common"), Param("/common/api-token", "tok"),
                  Param("/common/host-id", "99")},
                 std::string("")});

  // The first prefix lacks its closing slash and the second has one; both are requested with it.
  auto r = ReadParameterStore(store, "/app,/common/");
  ASSERT_TRUE(r) << r.error().message();
  // The earlier prefix wins: host-id stays 17 although /common/ offers 99. A prefix meant to
  // override others must therefore come first in the list.
  EXPECT_EQ(*r, (Values{{"log-dir", "/from/app"},
                        {"host-id", "17"},
                        {"/elsewhere/x-option", "whole name"},
                        {"empty", ""},
                        {"api-token", "tok"}}));
  ASSERT_EQ(store.calls().size(), 3u);
  EXPECT_EQ(store.calls()[0].path, "/app/");
  EXPECT_TRUE(store.calls()[0].with_decryption);
  EXPECT_EQ(store.calls()[1].token, "t1");
  EXPECT_EQ(store.calls()[2].path, "/common/");
}

TEST(ReadParameterStore, RepeatedTokenEndsTheListing) {
  FakeParameterStore store;
  store.AddPage("/p/", std::nullopt, {{Param("/p/a", "1")}, std::string("same")});
  store.AddPage("/p/", std::string("same"), {{Param("/p/b", "2")}, std::string("same")});
  auto r = ReadParameterStore(store, "/p");
  ASSERT_TRUE(r);
  // Getting back the token just sent means the end, not a failure, so b is kept and no third call
  // is made.
  EXPECT_EQ(*r, (Values{{"a", "1"}, {"b", "2"}}));
  EXPECT_EQ(store.calls().size(), 2u);
}

// A token that comes back after another one would page for ever: the read
// fails instead, naming the prefix and the token.
TEST(ReadParameterStore, CyclingTokensAreAnError) {
  FakeParameterStore store;
  store.AddPage("/p/", std::nullopt, {{Param("/p/a", "1")}, std::string("t1")});
  store.AddPage("/p/", std::string("t1"), {{Param("/p/b", "2")}, std::string("t2")});
  store.AddPage("/p/", std::string("t2"), {{Param("/p/c", "3")}, std::string("t1")});
  auto r = ReadParameterStore(store, "/p");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(),
            "parameter store listing under /p/ returned continuation token \"t1\" a second time");
  // The tokens run t1, t2, t1. The third reply repeats one that was already used, so the read
  // stops before a fourth call, and the values gathered so far are not returned.
  EXPECT_EQ(store.calls().size(), 3u);
}

TEST(ReadParameterStore, EmptyItemsAreSkipped) {
  FakeParameterStore store;
  // Empty items must go before the slash is added, since an empty item would otherwise turn into a
  // request for the path /.
  auto r = ReadParameterStore(store, ",/x,,");
  ASSERT_TRUE(r);
  ASSERT_EQ(store.calls().size(), 1u);
  EXPECT_EQ(store.calls()[0].path, "/x/");
}

TEST(ReadParameterStore, ErrorsEndTheRead) {
  {
    FakeParameterStore store;
    store.AddPage("/a/", std::nullopt, {{Param("/a/x", "1")}, std::string("next")});
    store.AddError("/a/", std::string("next"), base::Error("AccessDeniedException: not allowed"));
    // /b has no scripted reply; the error on the second page of /a must also keep later prefixes
    // from being read.
    auto r = ReadParameterStore(store, "/a,/b");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "AccessDeniedException: not allowed");
    EXPECT_EQ(store.calls().size(), 2u) << "no call after the error";
  }
  {
    FakeParameterStore store;
    // A call that brings no reply is not taken for an empty listing; it fails the read.
    store.AddNoReply("/a/", std::nullopt);
    auto r = ReadParameterStore(store, "/a");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().message(), "unexpected EOF");
  }
}

}  // namespace
}  // namespace zi::config
