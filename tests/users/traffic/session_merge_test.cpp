// Merging of one tick's session records: live lists, usage buckets and the activity cache.
#include "users/traffic/session_merge.hpp"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "users/traffic/counted_ends.hpp"

namespace tarvo::traffic {
namespace {

// The merging looks up the memory of counted ends: none here, and none read from the machine.
struct NoCountedEnds : ::testing::Environment {
  void SetUp() override { forget_counted_ends(); }
};
[[maybe_unused]] auto* const kNoCountedEnds =
    ::testing::AddGlobalTestEnvironment(new NoCountedEnds);

SessionPtr session(Json raw) {
  return std::make_shared<SessionRecord>(*normalize_session(raw));
}

Json ovpn(const std::string& user, int64_t rx, int64_t tx, const std::string& source = "local") {
  return {{"username", user}, {"server_id", "main"}, {"protocol", "OVPN_Local_7505"},
          {"session_id", 7},  {"v_ip", "10.8.0.6"},  {"bytes_received", rx},
          {"bytes_sent", tx}, {"source", source}};
}

TEST(MergeSessions, ReadingsOfOneSessionCombineByMaximum) {
  SessionActivityCache cache;
  std::vector<SessionPtr> all = {session(ovpn("alice", 1000, 50, "node")),
                                 session(ovpn("alice", 900, 80, "local")),
                                 session(ovpn("alice", 0, 0, "node"))};
  all[1]->ip = "203.0.113.9";  // a second reading may add an identifier
  MergedSessions m = merge_sessions(all, cache);

  ASSERT_EQ(m.user_sessions_map.at("alice").sessions.size(), 3u);
  const UserUsage& usage = m.user_sessions_map.at("alice").usage;
  ASSERT_EQ(usage.size(), 1u);
  const auto& [key, bucket] = *usage.begin();
  EXPECT_EQ(key, "alice|main|openvpn|10.8.0.6");
  // The bucket holds the user's side: rx what the user downloaded, the server's bytes sent.
  EXPECT_EQ(bucket.rx, 80);
  EXPECT_EQ(bucket.tx, 1000);
  EXPECT_EQ(bucket.server_id, "main");
  EXPECT_EQ(bucket.proto, "openvpn");
  EXPECT_EQ(bucket.group_key, "alice|main|openvpn");
  EXPECT_EQ(bucket.sample, all[1]);  // the main server's reading replaces the node's
  EXPECT_EQ(bucket.aliases, (AliasList{"alice|main|openvpn|10.8.0.6",
                                       "alice|main|openvpn|203.0.113.9", "alice|main|openvpn|7"}));
  EXPECT_EQ(all[0]->unique_id, key);
  EXPECT_EQ(all[0]->group_key, "alice|main|openvpn");
  EXPECT_EQ(all[0]->aliases.size(), 2u);
  EXPECT_EQ(all[1]->to_json()["unique_id"], key);
}

TEST(PickPreferredSession, LocalReplacesNodeOnly) {
  SessionPtr node1 = session(ovpn("a", 1, 1, "node"));
  SessionPtr node2 = session(ovpn("a", 1, 1, "node"));
  SessionPtr local1 = session(ovpn("a", 1, 1, "local"));
  SessionPtr local2 = session(ovpn("a", 1, 1, " local "));
  SessionPtr other = session(ovpn("a", 1, 1, "relay"));
  SessionPtr none;
  EXPECT_EQ(pick_preferred_session(node1, local1), local1);
  EXPECT_EQ(pick_preferred_session(local1, node1), local1);
  EXPECT_EQ(pick_preferred_session(node1, node2), node1);
  EXPECT_EQ(pick_preferred_session(local1, local2), local1);
  EXPECT_EQ(pick_preferred_session(node1, local2), local2);  // cleaned before the comparison
  EXPECT_EQ(pick_preferred_session(other, local1), other);
  EXPECT_EQ(pick_preferred_session(none, node1), node1);
  EXPECT_EQ(pick_preferred_session(node1, none), node1);
}

TEST(MergeSessions, SingBoxCountingFlags) {
  SessionActivityCache cache;
  for (const char* key :
       {"carol|main|singbox|shared:carol", "dan|main|singbox|d1", "erin|main|singbox|e1"})
    cache.put(key, {1, 1.0});
  Json only = {{"username", "carol"},
               {"protocol", "SINGBOX"},
               {"session_id", "shared:carol"},
               {"bytes_received", 500},
               {"usage_only", true}};
  Json exempt = {{"username", "dan"},
                 {"protocol", "SINGBOX"},
                 {"session_id", "d1"},
                 {"bytes_received", 70},
                 {"usage_exempt", true}};
  Json both = {{"username", "erin"},
               {"protocol", "SINGBOX"},
               {"session_id", "e1"},
               {"usage_only", 1},
               {"usage_exempt", true}};
  std::vector<SessionPtr> all = {session(only), session(exempt), session(both)};
  MergedSessions m = merge_sessions(all, cache);

  EXPECT_TRUE(m.user_sessions_map.at("carol").sessions.empty());
  EXPECT_EQ(m.user_sessions_map.at("carol").usage.find("carol|main|singbox|shared:carol")->tx, 500);
  EXPECT_EQ(all[0]->unique_id, "carol|main|singbox|shared:carol");

  EXPECT_EQ(m.user_sessions_map.at("dan").sessions.size(), 1u);
  EXPECT_TRUE(m.user_sessions_map.at("dan").usage.empty());

  // Both flags: usage-only.
  EXPECT_TRUE(m.user_sessions_map.at("erin").sessions.empty());
  EXPECT_TRUE(m.user_sessions_map.at("erin").usage.contains("erin|main|singbox|e1"));

  // Only the exempt connection is live: its activity stays, the usage-only records' goes.
  EXPECT_TRUE(cache.get("dan|main|singbox|d1"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(MergeSessions, RecordsWithoutUserNameAreIgnored) {
  SessionActivityCache cache;
  std::vector<SessionPtr> all = {session({{"username", "N/A"}, {"bytes_received", 5}}),
                                 session({{"bytes_received", 5}}), nullptr};
  MergedSessions m = merge_sessions(all, cache);
  EXPECT_TRUE(m.user_sessions_map.empty());
  EXPECT_EQ(all[0]->unique_id, "");
  EXPECT_FALSE(all[0]->to_json().contains("unique_id"));

  MergedUsageMap target;
  merge_session_usage(target, all[0]);
  EXPECT_TRUE(target.empty());
}

TEST(MergeSessions, BucketsKeepFirstSeenOrder) {
  // Enough sessions of one user that the bucket map is indexed; repeats land in their bucket.
  SessionActivityCache cache;
  std::vector<SessionPtr> all;
  std::vector<std::string> expected;
  for (int i = 20; i > 0; --i) {
    Json raw = ovpn("alice", i, 1);
    raw["v_ip"] = "10.8.0." + std::to_string(i);
    all.push_back(session(raw));
    expected.push_back("alice|main|openvpn|10.8.0." + std::to_string(i));
  }
  for (int i : {20, 3, 15}) {
    Json raw = ovpn("alice", 100 + i, 1);
    raw["v_ip"] = "10.8.0." + std::to_string(i);
    all.push_back(session(raw));
  }
  MergedSessions m = merge_sessions(all, cache);
  const UserUsage& usage = m.user_sessions_map.at("alice").usage;
  std::vector<std::string> keys;
  for (const auto& [key, bucket] : usage) keys.emplace_back(key);
  EXPECT_EQ(keys, expected);
  EXPECT_EQ(usage.find("alice|main|openvpn|10.8.0.20")->tx, 120);
  EXPECT_EQ(usage.find("alice|main|openvpn|10.8.0.3")->tx, 103);
  EXPECT_EQ(usage.find("alice|main|openvpn|10.8.0.4")->tx, 4);
  EXPECT_EQ(m.user_sessions_map.at("alice").sessions.size(), 23u);
}

TEST(MergeSessions, WireGuardBucketCarriesTheInstance) {
  SessionActivityCache cache;
  MergedSessions m = merge_sessions({session({{"username", "bob"},
                                              {"server_id", "node_7"},
                                              {"protocol", "WireGuard (wg3)"},
                                              {"instance", "wg3"},
                                              {"peer_key", "P"},
                                              {"bytes_sent", 9}})},
                                    cache);
  const UsageBucket* bucket = m.user_sessions_map.at("bob").usage.find("bob|node_7|wg3|wg|P");
  ASSERT_NE(bucket, nullptr);
  EXPECT_EQ(bucket->server_id, "node_7|wg3");
  EXPECT_EQ(bucket->proto, "wg");
  EXPECT_EQ(bucket->rx, 9);  // what the server sent is the user's download
}

TEST(MergeSessions, AliasesReadLaterOutliveTheTickThatMadeThem) {
  // The aliases are built when first read: copies of a record and of its bucket made before
  // that still give them once the tick's records and maps are gone.
  SessionActivityCache cache;
  std::vector<SessionPtr> all = {session(ovpn("alice", 5, 6)), session(ovpn("alice", 7, 8))};
  all[1]->ip = "203.0.113.9";
  const AliasList own = {"alice|main|openvpn|10.8.0.6", "alice|main|openvpn|7"};
  const AliasList joined = {"alice|main|openvpn|10.8.0.6", "alice|main|openvpn|203.0.113.9",
                            "alice|main|openvpn|7"};
  std::optional<SessionRecord> record, moved;
  std::optional<UsageBucket> bucket;
  {
    MergedSessions m = merge_sessions(all, cache);
    record = *all[0];
    // A record whose keys are still to be built, moved: they are built before its texts move.
    SessionRecord source = *all[0];
    source.aliases.build_from(source);
    source.group_key.build_from(source);
    moved = std::move(source);
    bucket = m.user_sessions_map.at("alice").usage.begin()->second;
    all.clear();
  }
  EXPECT_EQ(record->aliases, own);
  EXPECT_EQ(record->to_json()["aliases"], Json(own));
  EXPECT_EQ(moved->aliases, own);
  EXPECT_EQ(moved->group_key, "alice|main|openvpn");
  EXPECT_EQ(bucket->aliases, joined);
  EXPECT_EQ(bucket->sample->aliases, build_aliases(*bucket->sample));
}

TEST(MergeSessions, PrunesActivityOfSessionsNoLongerLive) {
  SessionActivityCache cache;
  cache.put("alice|main|openvpn|A", {10, 1.0});
  cache.put("alice|main|openvpn|B", {20, 2.0});
  cache.put("carol|main|singbox|shared:carol", {30, 3.0});
  Json live = ovpn("alice", 1, 1);
  live["v_ip"] = "C";
  live["ip"] = "B";
  Json only = {{"username", "carol"},
               {"protocol", "SINGBOX"},
               {"session_id", "shared:carol"},
               {"usage_only", true}};
  merge_sessions({session(live), session(only)}, cache);
  EXPECT_FALSE(cache.get("alice|main|openvpn|A"));
  EXPECT_EQ(cache.get("alice|main|openvpn|B")->total, 20);  // an alias keeps its entry
  EXPECT_FALSE(cache.get("carol|main|singbox|shared:carol"));
  EXPECT_EQ(cache.size(), 1u);
}

TEST(MergeSessions, ActivityOfEveryLiveKeyIsKeptAndRepeatsCountOnce) {
  // A steady tick: the entries are the live state keys; one more is named by an alias only.
  SessionActivityCache steady;
  steady.put("alice|main|openvpn|10.8.0.6", {1, 1.0});
  steady.put("bob|main|openvpn|10.8.0.6", {2, 1.0});
  steady.put("bob|main|openvpn|7", {3, 1.0});
  merge_sessions({session(ovpn("alice", 1, 1)), session(ovpn("bob", 1, 1))}, steady);
  EXPECT_EQ(steady.size(), 3u);

  // Two readings of one session name its key twice: the stale entry still goes.
  SessionActivityCache repeated;
  repeated.put("alice|main|openvpn|10.8.0.6", {1, 1.0});
  repeated.put("alice|main|openvpn|gone", {2, 1.0});
  merge_sessions({session(ovpn("alice", 1, 1)), session(ovpn("alice", 2, 2, "node"))}, repeated);
  EXPECT_TRUE(repeated.get("alice|main|openvpn|10.8.0.6"));
  EXPECT_FALSE(repeated.get("alice|main|openvpn|gone"));
  EXPECT_EQ(repeated.size(), 1u);
}

}  // namespace
}  // namespace tarvo::traffic
