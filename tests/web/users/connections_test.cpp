// The reply cache of the live-connection view: lifetime and what a store keeps.
#include "web/users/connections.hpp"

#include <gtest/gtest.h>

namespace tarvo::web {
namespace {

using pyjson::Json;

TEST(UserConnectionsCacheTest, ServedForThreeSecondsFromTheBuildsStart) {
  UserConnectionsCache cache;
  const std::vector<Json> list{{{"protocol", "wg1"}}};
  EXPECT_FALSE(cache.fresh("dana", 1000));
  cache.store("dana", 1000, list, 1002);
  EXPECT_EQ(cache.fresh("dana", 1003), list);  // an age of exactly 3 s still counts
  EXPECT_FALSE(cache.fresh("dana", 1003.1));
  EXPECT_FALSE(cache.fresh("Dana", 1001));  // names are taken exactly
}

TEST(UserConnectionsCacheTest, AStoreDropsTheEntriesPastTheirLifetime) {
  UserConnectionsCache cache;
  cache.store("a", 1000, {}, 1000);
  cache.store("b", 1001, {}, 1001);
  cache.store("c", 1003.5, {}, 1003.5);  // "a" is 3.5 s old now, "b" 2.5 s
  EXPECT_EQ(cache.size(), 2u);
  EXPECT_FALSE(cache.fresh("a", 1003.5));
  EXPECT_TRUE(cache.fresh("b", 1003.5));
  // A build that outlived the lifetime stores an entry that is stale already; it goes with the
  // next store.
  cache.store("slow", 1000, {}, 1005);
  cache.store("d", 1005, {}, 1005);
  EXPECT_EQ(cache.size(), 2u);  // c and d
}

}  // namespace
}  // namespace tarvo::web
