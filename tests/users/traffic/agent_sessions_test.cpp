// An agent's reply body read into records straight from its text: the outcome and the records
// are those of the reading through the body's tree, for the usual bodies and their corners.
#include "users/traffic/agent_sessions.hpp"

#include <gtest/gtest.h>

#include <string>
#include <thread>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::traffic {
namespace {

std::vector<std::string> keys_of(const Json& raw) {
  std::vector<std::string> keys;
  for (const auto& item : raw.items()) keys.push_back(item.key());
  return keys;
}

TEST(AgentSessions, ReadAsTheTreeReadsThem) {
  const std::vector<std::string> bodies = {
      R"({"sessions": [{"username": "alice", "protocol": "OVPN", "session_id": 4,
          "bytes_received": 10, "bytes_sent": "20", "connected_at": "1710919800.5",
          "mgmt_port": 7505, "is_active": 0, "extra": [1, {"a": null}]}], "detailed": {}})",
      // A repeated key counts by its last value, at the place of its first.
      R"({"sessions": [{"username": "a", "bytes_sent": 5, "username": " b ", "source": "x"}]})",
      // Escaped keys and texts; a list or object where the record reads a value.
      R"({"sessions": [{"user\u006eame": "c\u00e9", "protocol": ["wg"], "instance": {"n": 2}}]})",
      R"({"sessions": [{"username": "d", "usage_only": [], "usage_exempt": {"k": 1},
          "bytes_received": 1.9e3, "bytes_sent": -0, "connected_at": NaN}]})",
      // Bodies left to the tree: a repeated list, numbers beyond the double range, a BOM.
      R"({"sessions": [], "sessions": [{"username": "e"}]})",
      R"({"sessions": [{"username": "f", "bytes_sent": 1e999}]})",
      "\xEF\xBB\xBF{\"sessions\": [{\"username\": \"g\"}]}",
      // Failures, and members gone through without a record.
      R"({"sessions": [{"username": "h"}]} trailing)",
      R"({"sessions": [{"username": "i"}], "detailed": [1 2]})",
      R"({"sessions": [{"username": "j", "bytes_sent": 01}]})",
      R"({"sessions": 5})",
      R"({"sessions": "text"})",
      R"([{"username": "k"}])",
      "",
  };
  for (const std::string& body : bodies) {
    std::vector<SessionPtr> read = {nullptr}, tree = {nullptr};
    const bool ok = read_agent_sessions(body, "node_9", read);
    EXPECT_EQ(ok, read_agent_sessions_as_tree(body, "node_9", tree)) << body;
    ASSERT_EQ(read.size(), tree.size()) << body;
    EXPECT_EQ(read[0], nullptr);  // what the list held stays
    for (size_t i = 1; i < read.size(); ++i) {
      EXPECT_EQ(pyjson::dumps(read[i]->to_json()), pyjson::dumps(tree[i]->to_json())) << body;
      EXPECT_EQ(read[i]->active, tree[i]->active) << body;
      EXPECT_EQ(read[i]->usage_only(), tree[i]->usage_only()) << body;
      EXPECT_EQ(read[i]->usage_exempt(), tree[i]->usage_exempt()) << body;
      EXPECT_EQ(read[i]->instance, tree[i]->instance) << body;
      EXPECT_EQ(read[i]->mgmt_port, tree[i]->mgmt_port) << body;
      EXPECT_EQ(read[i]->connected_at.has_value(), tree[i]->connected_at.has_value()) << body;
    }
  }
}

// The records of `body` read on a thread of its own, as each tick's fetch threads are new.
std::vector<SessionPtr> read_on_a_thread(std::string body) {
  std::vector<SessionPtr> read;
  std::thread([&] { EXPECT_TRUE(read_agent_sessions(std::move(body), "node_1", read)); }).join();
  return read;
}

void expect_as_tree(const std::string& body, const std::vector<SessionPtr>& read) {
  std::vector<SessionPtr> tree;
  ASSERT_TRUE(read_agent_sessions_as_tree(body, "node_1", tree));
  ASSERT_EQ(read.size(), tree.size());
  for (size_t i = 0; i < read.size(); ++i)
    EXPECT_EQ(pyjson::dumps(read[i]->to_json()), pyjson::dumps(tree[i]->to_json())) << i;
}

TEST(AgentSessions, WhatIsKeptForTheNextTickReadsItsRepliesAsNewOnes) {
  agent_readers_tick_ended();
  agent_readers_tick_ended();  // nothing kept from other tests
  EXPECT_EQ(agent_readers_kept(), 0u);
  // A tick with a large reply, then one with a small reply of other users and other fields.
  std::string big_body = R"({"sessions": [)";
  for (int i = 0; i < 400; ++i) {
    const std::string n = std::to_string(i);
    if (i) big_body += ", ";
    big_body += R"({"username": "\u0075)" + n + R"(", "protocol": "OVPN", "session_id": )" + n +
                R"(, "v_ip": "10.8.1.)" + std::to_string(i % 250) + R"(", "bytes_received": )" + n +
                R"(, "bytes_sent": ")" + n + R"("})";
  }
  big_body += "]}";
  const std::string small_body =
      R"({"sessions": [{"username": "w\u00e9", "protocol": "wg", "peer_key": "K=",
          "bytes_sent": 7}, {"username": "x", "usage_only": true}]})";
  // The first tick: its reply read into a kept room, its records gone at its end.
  std::string reply = take_reply_buffer();
  reply += big_body;
  std::vector<SessionPtr> first = read_on_a_thread(std::move(reply));
  expect_as_tree(big_body, first);
  first.clear();
  agent_readers_tick_ended();
  EXPECT_EQ(agent_readers_kept(), 2u);  // a parser and the body's room
  // The second: another reply in that room, and one more while its records stand.
  reply = take_reply_buffer();
  EXPECT_TRUE(reply.empty());
  EXPECT_GE(reply.capacity(), big_body.size());
  reply += small_body;
  const std::vector<SessionPtr> second = read_on_a_thread(std::move(reply));
  expect_as_tree(small_body, second);
  const std::vector<SessionPtr> third = read_on_a_thread(big_body);
  expect_as_tree(big_body, third);
  expect_as_tree(small_body, second);
  agent_readers_tick_ended();
  // Two ticks without a reply let them go.
  agent_readers_tick_ended();
  agent_readers_tick_ended();
  EXPECT_EQ(agent_readers_kept(), 0u);
}

TEST(AgentSessions, TheRecordKeepsTheSessionAsTheAgentGaveIt) {
  std::vector<SessionPtr> read;
  ASSERT_TRUE(read_agent_sessions(
      R"({"sessions": [{"username": "a", "bytes_sent": 5, "username": " b ", "server_id": "main",
          "connected_at": "1710919800.5", "is_active": 0, "tag": {"x": [1]}}]})",
      "node_9", read));
  ASSERT_EQ(read.size(), 1u);
  const SessionRecord& rec = *read[0];
  EXPECT_EQ(rec.username, "b");
  EXPECT_EQ(rec.server_id, "node_9");
  EXPECT_EQ(rec.source, "node");
  EXPECT_EQ(rec.bytes_sent, 5);
  EXPECT_FALSE(rec.is_active());
  EXPECT_EQ(rec.connected_at, 1710919800.5);
  EXPECT_EQ(rec.raw["username"], " b ");
  EXPECT_EQ(rec.raw["server_id"], "node_9");
  EXPECT_EQ(rec.get("tag"), Json({{"x", {1}}}));
  EXPECT_EQ(keys_of(rec.raw),
            (std::vector<std::string>{"username", "bytes_sent", "server_id", "connected_at",
                                      "is_active", "tag", "ip", "v_ip", "source"}));
}

}  // namespace
}  // namespace tarvo::traffic
