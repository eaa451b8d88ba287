#include "protocols/singbox/node_tracking.hpp"

#include <gtest/gtest.h>

namespace tarvo::singbox {
namespace {

const std::string kAddr = "10.0.0.5";

Json sync(const std::string& tag, Json users) {
  return Json{{"command", "singbox_sync_inbound_users"}, {"inbound_tag", tag}, {"users", users}};
}
Json action(const std::string& tag, Json user, const std::string& what, Json credential,
            Json flow = nullptr) {
  return Json{{"command", "singbox_user_action"}, {"username", user}, {"inbound_tag", tag},
              {"credential", credential},         {"action", what},   {"flow", flow}};
}
Json batch(std::initializer_list<Json> commands) {
  Json list = Json::array();
  for (const auto& command : commands) list.push_back(command);
  return list;
}

class SingboxNodeTrackingTest : public ::testing::Test {
 protected:
  void SetUp() override { reset_singbox_node_tracking(); }
  void TearDown() override { reset_singbox_node_tracking(); }

  // Sends a batch through both hooks as the sender does.
  void send(const Json& commands, bool delivered = true, const std::string& address = kAddr) {
    singbox_node_track_end(singbox_node_track_begin(address, commands), delivered);
  }
  std::optional<SingboxKnownUsers> known(const std::string& tag = "in",
                                         const std::string& address = kAddr) {
    return singbox_node_users_known(singbox_track_key(address, tag));
  }
  const Json alice_ = Json::parse(R"([{"name": "alice", "uuid": "A", "flow": ""}])");
};

TEST_F(SingboxNodeTrackingTest, DeliveredSyncIsRecordedAndUpdatedByUserActions) {
  send(batch({sync("in", alice_)}));
  ASSERT_TRUE(known());
  EXPECT_EQ(*known(), (SingboxKnownUsers{{"alice", {"A", nullptr}}}));
  send(batch({action("in", "  bob ", "add", "B", "xtls-rprx-vision")}));
  EXPECT_EQ(known()->at("bob"), std::make_pair(Json("B"), Json("xtls-rprx-vision")));
  send(batch({action("in", "bob", "delete", nullptr)}));
  send(batch({action("in", "nobody", "delete", nullptr)}));  // absent: unchanged
  EXPECT_EQ(*known(), (SingboxKnownUsers{{"alice", {"A", nullptr}}}));
  // Not delivered: forgotten.
  send(batch({action("in", "carol", "add", "C")}), false);
  EXPECT_FALSE(known());
  // A user action without a known list records nothing.
  send(batch({action("in", "carol", "add", "C")}));
  EXPECT_FALSE(known());
}

TEST_F(SingboxNodeTrackingTest, ActionsThatCannotBeAppliedForgetTheKey) {
  for (const auto& bad : {action("in", "  ", "delete", nullptr), action("in", "bob", "add", ""),
                          action("in", "", "update", "B"), action("in", "bob", "rename", "B"),
                          action("in", nullptr, "add", "B")}) {
    SCOPED_TRACE(pyjson::dumps(bad));
    send(batch({sync("in", alice_)}));
    ASSERT_TRUE(known());
    send(batch({bad}));
    EXPECT_FALSE(known());
  }
}

TEST_F(SingboxNodeTrackingTest, OnlyTheCommandCountedLastMayRecord) {
  // Two commands for one key in one batch: the first forgets, the second finds nothing.
  send(batch({sync("in", alice_)}));
  send(batch({action("in", "b", "add", "B"), action("in", "c", "add", "C")}));
  EXPECT_FALSE(known());
  // ... unless the later one is a sync.
  send(batch({action("in", "b", "add", "B"), sync("in", alice_)}));
  EXPECT_TRUE(known());
  // Overlapping batches: the one counted first ends last and forgets.
  Json first = singbox_node_track_begin(kAddr, batch({sync("in", Json::array())}));
  Json second = singbox_node_track_begin(kAddr, batch({sync("in", alice_)}));
  singbox_node_track_end(second, true);
  EXPECT_EQ(known()->size(), 1u);
  singbox_node_track_end(first, true);
  EXPECT_FALSE(known());
  // Remove then sync in one delivered batch records the sync; the other order does not.
  Json remove = Json{{"command", "singbox_inbound_remove"}, {"inbound_tag", "in"}};
  send(batch({remove, sync("in", alice_)}));
  EXPECT_TRUE(known());
  send(batch({sync("in", alice_), remove}));
  EXPECT_FALSE(known());
}

TEST_F(SingboxNodeTrackingTest, NeedSyncFollowsSnapshotAndKnownList) {
  // Nothing known, nothing counted since the snapshot: send, even an empty list.
  auto snapshot = singbox_node_users_seq_snapshot();
  EXPECT_TRUE(singbox_node_users_need_sync(kAddr, "in", Json::array(), snapshot));
  // A delivered sync of a missing list records an empty known list.
  send(batch({Json{{"command", "singbox_sync_inbound_users"}, {"inbound_tag", "in"}}}));
  EXPECT_EQ(known(), SingboxKnownUsers{});
  snapshot = singbox_node_users_seq_snapshot();
  EXPECT_FALSE(singbox_node_users_need_sync(kAddr, "in", Json::array(), snapshot));
  EXPECT_TRUE(singbox_node_users_need_sync(kAddr, "in", alice_, snapshot));
  // A change begun after the snapshot (even one still in flight) wins.
  Json in_flight = singbox_node_track_begin(kAddr, batch({action("in", "x", "add", "X")}));
  EXPECT_FALSE(singbox_node_users_need_sync(kAddr, "in", alice_, snapshot));
  singbox_node_track_end(in_flight, true);
  // An empty snapshot counts as all zeros: every key ever counted answers false.
  EXPECT_FALSE(singbox_node_users_need_sync(kAddr, "in", alice_, {}));
  EXPECT_TRUE(singbox_node_users_need_sync(kAddr, "other", alice_, {}));
  // Equal lists in another form need nothing.
  send(batch({sync("in", alice_)}));
  snapshot = singbox_node_users_seq_snapshot();
  Json same = Json::parse(R"([{"uuid": "A", "password": "p", "name": "alice"}, 7])");
  EXPECT_FALSE(singbox_node_users_need_sync(kAddr, "in", same, snapshot));
  EXPECT_THROW(singbox_node_users_need_sync(kAddr, "in", Json(5), snapshot), std::invalid_argument);
}

TEST_F(SingboxNodeTrackingTest, WhatIsTrackedAndUnderWhichKey) {
  // Kill commands, other commands and non-lists are not counted.
  EXPECT_TRUE(singbox_node_track_begin(
                  kAddr, batch({Json{{"command", "singbox_kill_user"}, {"username", "a"}},
                                Json{{"command", "wg_add_peer"}}, Json("x")}))
                  .is_null());
  EXPECT_TRUE(singbox_node_track_begin(kAddr, Json::object()).is_null());
  EXPECT_TRUE(singbox_node_users_seq_snapshot().empty());
  // A provision with a definition that is no mapping counts under the tag null.
  singbox_node_track_begin(
      kAddr, batch({Json{{"command", "singbox_inbound_provision"}, {"inbound_definition", "x"}},
                    Json{{"command", "singbox_inbound_provision"},
                         {"inbound_definition", {{"tag", "in"}}}}}));
  auto counts = singbox_node_users_seq_snapshot();
  EXPECT_EQ(counts.at(SingboxTrackKey{kAddr, "null"}), 1);
  EXPECT_EQ(counts.at(singbox_track_key(kAddr, "in")), 1);
  // A record without "ip" has no address.
  EXPECT_EQ(singbox_node_agent_address(Json{{"ip_address", "1.2.3.4"}}), std::nullopt);
  EXPECT_EQ(singbox_node_agent_address(Json{{"ip", "1.2.3.4"}}), "1.2.3.4");
  // Another singbox_ command forgets every list of its address only.
  send(batch({sync("in", alice_), sync("in2", alice_)}));
  send(batch({sync("in", alice_)}), true, "10.0.0.6");
  send(batch({Json{{"command", "singbox_restart"}}}));
  EXPECT_FALSE(known("in"));
  EXPECT_FALSE(known("in2"));
  EXPECT_TRUE(known("in", "10.0.0.6"));
  // A tag that cannot be a key: the begin hook forgets everything and tracks nothing.
  Json bad = batch({Json{{"command", "singbox_user_action"}, {"inbound_tag", Json::array()}}});
  EXPECT_TRUE(singbox_node_track_begin(kAddr, bad).is_null());
  EXPECT_FALSE(known("in", "10.0.0.6"));
}

TEST(SingboxNodeUsersState, NormalisesEntries) {
  Json users = Json::parse(R"([{"name": "a", "uuid": "U", "password": "P"},
      {"name": "b", "uuid": "", "password": "P", "flow": ""}, {"name": "c"}, {"name": ""},
      {"uuid": "x"}, "text", {"name": "a", "uuid": "U2", "flow": "f"}])");
  EXPECT_EQ(
      singbox_node_users_state(users),
      (SingboxKnownUsers{{"a", {"U2", "f"}}, {"b", {"P", nullptr}}, {"c", {nullptr, nullptr}}}));
  EXPECT_TRUE(singbox_node_users_state(nullptr).empty());
  EXPECT_TRUE(singbox_node_users_state("").empty());
  EXPECT_THROW(singbox_node_users_state(Json(3)), std::invalid_argument);
}

}  // namespace
}  // namespace tarvo::singbox
