// Agent fetches of the traffic tick against fake agents on 127.0.172.200 and up, one address per
// case (cases run in parallel): replies, failures, silence, the cool-down and the pool bound.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "support/http_server.hpp"
#include "support/temp_root.hpp"
#include "users/traffic/node_fetch.hpp"

namespace tarvo::traffic {
namespace {

using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

// The manual clock starts here and moves only through advance(), so failure times can be compared
// exactly.
constexpr double kT = 1710923400;

// The endpoint text is what a fetch's failure is stored under, and failure() builds the same
// "ip:port" text to look it up. The two have to stay alike.
NodeEndpoint node_at(int64_t id, const std::string& ip) {
  return {.id = id,
          .ip = ip,
          .port = nodes::AGENT_PORT,
          .endpoint = ip + ":" + std::to_string(nodes::AGENT_PORT),
          .status = "online"};
}

class NodeFetchTest : public testing::TempRootTest {
 protected:
  void SetUp() override {
    // The log goes to the temporary root, where the cases can read it back and check that the
    // fetches wrote nothing.
    log::setup_panel_log(root_.path("/panel.log"));
    timeutil::use_manual_clock(kT);
    // The failure cache is shared by the whole process, so an entry left by another case could put
    // an address to rest before its first fetch.
    nodes::clear_node_failure_cache();
  }
  void TearDown() override {
    nodes::clear_node_failure_cache();
    timeutil::use_system_clock();
    log::reset_for_tests();
  }
  // An agent at 127.0.172.<host> answering with `reply_` (changeable between fetches).
  HttpServer& agent(int host) {
    // fetch() and failure() both work on this address, so agent() has to come before them in a
    // case.
    address_ = "127.0.172." + std::to_string(host);
    server_ = std::make_unique<HttpServer>(
        [this](const HttpRequest&) {
          // The handler runs on a thread of the server while the case may be changing the reply,
          // so both sides take the lock.
          std::lock_guard lock(mutex_);
          return reply_;
        },
        address_, nodes::AGENT_PORT);
    return *server_;
  }
  void reply(HttpReply r) {
    std::lock_guard lock(mutex_);
    reply_ = std::move(r);
  }
  std::vector<SessionPtr> fetch(int64_t id = 7, const NodeFetchLimits& limits = {}) {
    return fetch_node_sessions_safe(client_, node_at(id, address_), limits);
  }
  std::optional<double> failure() const {
    return nodes::node_failure_time(address_ + ":" + std::to_string(nodes::AGENT_PORT));
  }
  std::string panel_log() const { return root_.read("/panel.log"); }

  std::string address_;
  std::mutex mutex_;
  HttpReply reply_ = HttpReply::json("{}");
  // Members are destroyed in reverse order, so the server goes before the mutex and the reply that
  // its handler uses.
  std::unique_ptr<HttpServer> server_;
  httpclient::Client client_;
};

TEST_F(NodeFetchTest, SessionsBecomeRecordsOfTheNode) {
  HttpServer& server = agent(200);
  // Of the nine items, three become records. The four that are not objects, the empty name and
  // carol's negative counter are dropped without failing the reply.
  reply(HttpReply::json(R"({"sessions": [
      {"username": "alice", "protocol": "OVPN", "server_id": "main", "session_id": 4,
       "bytes_received": 10, "bytes_sent": "20", "source": "local", "extra": [1]},
      "text", 5, null, ["list"],
      {"username": "bob", "protocol": "L2TP", "ip": "", "v_ip": "10.10.0.9"},
      {"username": "", "protocol": "wg"},
      {"username": "carol", "protocol": "Cisco", "bytes_sent": -3},
      {"username": "dave", "protocol": "wg1"}
    ], "aggregated": {}, "detailed": {}})"));
  // This failure is 61 seconds old, past the cool-down, so the agent is asked, yet the entry still
  // exists. That lets the check further down show that a good reply removes it.
  nodes::record_node_failure(address_ + ":7506", kT - 61);
  std::vector<SessionPtr> records = fetch(7);
  ASSERT_EQ(records.size(), 3u);
  EXPECT_EQ(records[0]->username, "alice");
  // The agent called itself "main" and its source "local"; both are replaced by values made from
  // the node's id.
  EXPECT_EQ(records[0]->server_id, "node_7");
  EXPECT_EQ(records[0]->source, "node");
  EXPECT_EQ(records[0]->ip, "");  // "Remote" is a placeholder: filled in, then cleaned away
  EXPECT_EQ(records[0]->raw["ip"], "Remote");
  EXPECT_EQ(records[0]->raw["v_ip"], "N/A");
  EXPECT_EQ(records[0]->raw["extra"], Json::array({1}));
  EXPECT_EQ(records[0]->bytes_sent, 20);
  EXPECT_EQ(records[1]->username, "bob");
  // Only a missing key is filled in: bob's empty ip stays empty, while alice, who had none, got
  // "Remote".
  EXPECT_EQ(records[1]->raw["ip"], "");
  EXPECT_EQ(records[1]->v_ip, "10.10.0.9");
  EXPECT_EQ(records[2]->username, "dave");
  // The node's values replace the agent's in place; the keys it lacked follow in this order.
  auto keys_of = [](const Json& raw) {
    std::vector<std::string> keys;
    for (const auto& item : raw.items()) keys.push_back(item.key());
    return keys;
  };
  EXPECT_EQ(
      keys_of(records[0]->raw),
      (std::vector<std::string>{"username", "protocol", "server_id", "session_id", "bytes_received",
                                "bytes_sent", "source", "extra", "ip", "v_ip"}));
  EXPECT_EQ(keys_of(records[2]->raw), (std::vector<std::string>{"username", "protocol", "server_id",
                                                                "ip", "v_ip", "source"}));
  EXPECT_FALSE(failure());  // a 200 clears the endpoint's failure
  ASSERT_EQ(server.request_count(), 1u);
  EXPECT_EQ(server.requests()[0].method, "GET");
  EXPECT_EQ(server.requests()[0].target, "/");
  EXPECT_EQ(panel_log(), "");
}

TEST_F(NodeFetchTest, RepliesThatCountAsFailures) {
  agent(201);
  struct Case {
    int status;
    const char* body;
    bool failed;
  };
  // A success needs status 200, an object as the body and, if there is a sessions member, one that
  // can be gone through. So a good list under status 500 fails, as does a list at the top level,
  // while an object or a text as sessions merely yields no records.
  for (const Case& c : {
           Case{200, R"({"cpu": 3})", false},  // no sessions member: a success without sessions
           Case{200, R"({"sessions": []})", false},
           Case{200, R"({"sessions": {"alice": {}}})", false},  // gone through as its keys
           Case{200, R"({"sessions": "alice"})", false},
           Case{204, "", true},
           Case{500, R"({"sessions": [{"username": "alice"}]})", true},
           Case{200, "<html>secret page</html>", true},
           Case{200, R"([{"username": "alice"}])", true},
           Case{200, R"({"sessions": null})", true},
           Case{200, R"({"sessions": 5})", true},
       }) {
    SCOPED_TRACE(c.body);
    // The clock stands still in this loop, so without clearing, the first failed row would keep
    // every later row from being asked.
    nodes::clear_node_failure_cache();
    reply(HttpReply::json(c.body, c.status));
    EXPECT_TRUE(fetch().empty());
    EXPECT_EQ(failure().has_value(), c.failed);
    if (c.failed) {
      EXPECT_EQ(*failure(), kT);
    }
  }
  EXPECT_EQ(panel_log(), "");  // agent replies are never logged
}

TEST_F(NodeFetchTest, SilentAndMissingAgentsFailWithinTheirLimits) {
  HttpServer& server = agent(202);
  // The agent answers well but only after 3 seconds, ten times the read limit used below.
  reply({.status = 200,
         .body = R"({"sessions": [{"username": "alice"}]})",
         .delay = std::chrono::seconds(3)});
  // The manual clock does not move by itself, so the real elapsed time is taken from the steady
  // clock. The bound of 2 seconds lies under the agent's delay, which shows that the fetch gave up
  // and did not wait for the reply.
  auto started = std::chrono::steady_clock::now();
  EXPECT_TRUE(
      fetch(7, {.connect = std::chrono::milliseconds(500), .read = std::chrono::milliseconds(300)})
          .empty());
  EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(2));
  EXPECT_TRUE(failure());
  // One request only: a read that times out is not tried again.
  EXPECT_EQ(server.request_count(), 1u);
  // Nothing listens at the next address.
  nodes::clear_node_failure_cache();
  // Only the address changes. The first agent keeps running at its own, and both fetch() and
  // failure() now point to one without a listener.
  address_ = "127.0.172.203";
  EXPECT_TRUE(fetch(7, {.connect = std::chrono::milliseconds(500), .connect_retries = 1}).empty());
  EXPECT_TRUE(failure());
  EXPECT_EQ(panel_log(), "");
}

TEST_F(NodeFetchTest, FailedEndpointRestsForTheCooldown) {
  HttpServer& server = agent(204);
  reply(HttpReply::json("{}", 500));
  fetch();
  ASSERT_EQ(server.request_count(), 1u);
  // From here on the agent would answer well, so an empty result can only come from the cool-down.
  reply(HttpReply::json(R"({"sessions": [{"username": "alice"}]})"));
  // 59.9 seconds still rests and the further 0.1 makes 60, at which the endpoint is asked again.
  timeutil::advance(59.9);
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(server.request_count(), 1u);  // not asked at all
  // If a skipped fetch renewed the time, an endpoint asked on every tick would never come out of
  // its rest.
  EXPECT_EQ(*failure(), kT);              // and the entry left as it was
  timeutil::advance(0.1);
  EXPECT_EQ(fetch().size(), 1u);
  EXPECT_EQ(server.request_count(), 2u);
  EXPECT_FALSE(failure());
  // The node transport's cool-down of the bare address holds for the fetch too: not asked, and
  // the endpoint failed.
  nodes::record_node_failure(address_, timeutil::now());
  EXPECT_TRUE(fetch().empty());
  EXPECT_EQ(server.request_count(), 2u);
  // The endpoint had no entry before this call, so the fetch itself stored one, although only the
  // bare address was resting.
  EXPECT_TRUE(failure());
}

TEST_F(NodeFetchTest, AtMostTwelveFetchesAtOnceAndRecordsInNodeOrder) {
  std::mutex gate_mutex;
  std::condition_variable gate_changed;
  int arrived = 0;
  bool open = false;
  // Declared after the gate's variables so that the servers are destroyed first; their handlers
  // hold references to the gate.
  std::vector<std::unique_ptr<HttpServer>> agents;
  std::vector<NodeEndpoint> nodes_metadata;
  // Thirteen agents are one more than the bound of twelve, each on an address of its own because
  // they share the port.
  for (int i = 0; i < 13; ++i) {
    std::string ip = "127.0.172." + std::to_string(210 + i);
    agents.push_back(std::make_unique<HttpServer>(
        [&, i](const HttpRequest&) {
          std::unique_lock lock(gate_mutex);
          ++arrived;
          gate_changed.notify_all();
          // Waiting gives up the lock, so other handlers can count themselves in while this one
          // holds its reply back. Each held reply keeps one fetch slot taken.
          gate_changed.wait(lock, [&] { return open; });
          return HttpReply::json(R"({"sessions": [{"username": "u)" + std::to_string(i) +
                                 R"("}]})");
        },
        ip, nodes::AGENT_PORT));
    nodes_metadata.push_back(node_at(100 + i, ip));
  }
  // A record that is already there shows that the nodes' sessions are added behind it and do not
  // replace it.
  std::vector<SessionPtr> all = {std::make_shared<SessionRecord>()};
  all[0]->username = "m";
  // The call returns only when every agent has answered, so it needs its own thread while the case
  // watches the gate.
  std::thread tick([&] { fetch_all_node_sessions(client_, nodes_metadata, all); });
  {
    std::unique_lock lock(gate_mutex);
    ASSERT_TRUE(
        gate_changed.wait_for(lock, std::chrono::seconds(10), [&] { return arrived == 12; }));
    // The thirteenth waits for a free slot.
    EXPECT_FALSE(
        gate_changed.wait_for(lock, std::chrono::milliseconds(300), [&] { return arrived > 12; }));
    open = true;
    gate_changed.notify_all();
  }
  // The other thread writes to `all`, so it may be read only after the join.
  tick.join();
  ASSERT_EQ(all.size(), 14u);
  EXPECT_EQ(all[0]->username, "m");
  // Agent i has node id 100 + i and user "u" + i, so index 1 + i checks that records follow the
  // node list, whichever reply came first.
  for (int i = 0; i < 13; ++i) {
    EXPECT_EQ(all[1 + i]->username, "u" + std::to_string(i));
    EXPECT_EQ(all[1 + i]->server_id, "node_" + std::to_string(100 + i));
  }
}

}  // namespace
}  // namespace tarvo::traffic
