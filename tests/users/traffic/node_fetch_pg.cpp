// The node phase over the node rows of both engines, with fake agents on 127.0.172.10 to .19
// (SQLite) and .110 to .119 (PostgreSQL).
#include "users/traffic/node_fetch.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"
#include "users/status_cache.hpp"

namespace tarvo::traffic {
namespace node_fetch_pg {
namespace {

using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

// A main-server record of a user.
SessionPtr record_of(const std::string& username) {
  // No server_id is set here, so the record keeps an empty one. That is why the session test
  // expects "alice@" with nothing after the sign.
  auto record = std::make_shared<SessionRecord>();
  record->username = username;
  record->source = "local";
  return record;
}

// Runs each test once per engine. The failure cache, the live statuses and the panel log outlive a
// single test, so both SetUp and TearDown reset them; a status or a failed node left by one test
// would otherwise change the result of the next.
class NodePhaseTest : public tarvo::testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // A skip in the base SetUp ends only that function, not this one, so without the check the
    // rest would go on with an engine that is not there.
    if (IsSkipped()) return;
    use_test_clock();
    log::setup_panel_log(root().path("/panel.log"));
    nodes::clear_node_failure_cache();
    users::clear_user_live_statuses();
  }
  void TearDown() override {
    agents_.clear();
    nodes::clear_node_failure_cache();
    users::clear_user_live_statuses();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  // The k-th address of this engine's range.
  std::string address(int k) const {
    return "127.0.172." + std::to_string(10 + k + (engine() == db::Engine::postgres ? 100 : 0));
  }
  // The counter gives every row its own name, so two rows may share an address and still be told
  // apart. An empty status is passed on as nullopt. The id is read only after the insert, which
  // fills it in.
  int64_t add_node(const std::string& ip, std::optional<std::string> status) {
    core::Node node{.name = "n" + std::to_string(++count_), .ip_address = ip};
    node.status = std::move(status);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node.id;
  }
  // All agents listen on the same port, so each needs its own address. The handler captures the
  // body by value because it runs after this call has returned. The servers are held by pointer,
  // so a returned reference stays good when a later call makes the vector grow.
  HttpServer& agent(const std::string& ip, std::string body) {
    agents_.push_back(std::make_unique<HttpServer>(
        [body](const HttpRequest&) { return HttpReply::json(body); }, ip, nodes::AGENT_PORT));
    return *agents_.back();
  }
  std::string panel_log() { return root().read("/panel.log"); }

  int count_ = 0;
  std::vector<std::unique_ptr<HttpServer>> agents_;
  httpclient::Client client_;
};

TEST_P(NodePhaseTest, WhichNodesArePolledAndWhichAreOnlyListed) {
  db::create_all(database(), core::server_tables());
  int64_t first = add_node(address(0), "online");
  add_node("", "online");                         // no address: neither polled nor listed
  int64_t twin = add_node(address(0), "online");  // same agent: polled once, as the first
  int64_t self = add_node("127.0.0.1", "online");
  int64_t own = add_node("192.0.2.10", "online");  // one of the main server's addresses
  int64_t off = add_node(address(1), "offline");
  int64_t busy = add_node(address(2), "installing");
  int64_t unset = add_node(address(3), std::nullopt);
  int64_t second = add_node(address(4), "online");
  NodePollPlan plan =
      plan_node_polls(database(), {"localhost", "0.0.0.0", "127.0.0.1", "192.0.2.10"});
  std::vector<int64_t> polled;
  for (const NodeEndpoint& n : plan.nodes_metadata) polled.push_back(n.id);
  // Of nine rows two remain: one has no address, one repeats an address, two are the main server,
  // and three have a status other than "online", the unset one included.
  EXPECT_EQ(polled, (std::vector<int64_t>{first, second}));
  EXPECT_EQ(plan.nodes_metadata[0].endpoint, address(0) + ":7506");
  std::map<int64_t, std::string> listed;
  // Address and status are joined into one text so that a single comparison covers both. An unset
  // status reads as empty text, which leaves the trailing space expected for "unset".
  for (const auto& [id, n] : plan.all_nodes_map) listed[id] = n.ip + " " + n.status;
  EXPECT_EQ(listed, (std::map<int64_t, std::string>{{first, address(0) + " online"},
                                                    {twin, address(0) + " online"},
                                                    {self, "127.0.0.1 online"},
                                                    {own, "192.0.2.10 online"},
                                                    {off, address(1) + " offline"},
                                                    {busy, address(2) + " installing"},
                                                    {unset, address(3) + " "},
                                                    {second, address(4) + " online"}}));
}

TEST_P(NodePhaseTest, NodeSessionsFollowTheMainServerAndCarryTheFirstNodesId) {
  db::create_all(database(), core::server_tables());
  int64_t first = add_node(address(5), "online");
  add_node(address(5), "online");
  int64_t other = add_node(address(6), "online");
  add_node(address(7), "offline");
  // The agent claims "main" as the server id, yet the expected result is node_ plus the row's id:
  // what an agent says about its own place is overwritten.
  HttpServer& shared = agent(address(5), R"({"sessions": [{"username": "bob", "protocol": "wg",
      "server_id": "main", "bytes_received": 5}]})");
  agent(address(6), R"({"sessions": [{"username": "carol", "protocol": "ovpn"}]})");
  // This agent does answer, so a request count of zero proves that the offline node was passed
  // over, not merely out of reach.
  HttpServer& offline = agent(address(7), R"({"sessions": [{"username": "dave"}]})");
  std::vector<SessionPtr> all = {record_of("alice")};
  NodesMap all_nodes_map;
  EXPECT_TRUE(collect_node_sessions(database(), client_, {"127.0.0.1"}, all, all_nodes_map));
  std::vector<std::string> seen;
  for (const SessionPtr& s : all) seen.push_back(s->username + "@" + s->server_id);
  // The order matters too: the record already in the list stays in front, and node sessions are
  // appended in the order of their rows.
  EXPECT_EQ(seen, (std::vector<std::string>{"alice@", "bob@node_" + std::to_string(first),
                                            "carol@node_" + std::to_string(other)}));
  EXPECT_EQ(shared.request_count(), 1u);
  EXPECT_EQ(offline.request_count(), 0u);
  // Four rows, though only two were polled: the map also holds the second row of the shared
  // address and the offline node.
  EXPECT_EQ(all_nodes_map.size(), 4u);
}

TEST_P(NodePhaseTest, NoSessionAnywhereClearsTheOnlineStatusAndEndsTheTick) {
  db::create_all(database(), core::server_tables());
  add_node(address(8), "online");
  // The agent answers properly, but its one session has an empty user name and so does not count
  // as a session.
  agent(address(8), R"({"sessions": [{"username": "", "protocol": "wg"}]})");
  users::set_user_live_status("alice", {.active = 2, .last_update = kTestEpoch});
  NodesMap all_nodes_map;
  std::vector<SessionPtr> all;
  EXPECT_FALSE(collect_node_sessions(database(), client_, {}, all, all_nodes_map));
  EXPECT_TRUE(users::user_status_snapshot().empty());
  // The node map is filled even when the call returns false.
  EXPECT_EQ(all_nodes_map.size(), 1u);
  // One live session on the main server alone lets the tick go on and keeps the statuses.
  users::set_user_live_status("alice", {.active = 2, .last_update = kTestEpoch});
  all.push_back(record_of("alice"));
  EXPECT_TRUE(collect_node_sessions(database(), client_, {}, all, all_nodes_map));
  EXPECT_EQ(users::user_status_snapshot().size(), 1u);
}

TEST_P(NodePhaseTest, UnreadableNodeListIsLoggedAndPollsNothing) {
  // The node table was never made.
  std::vector<SessionPtr> all;
  NodesMap all_nodes_map;
  EXPECT_FALSE(collect_node_sessions(database(), client_, {}, all, all_nodes_map));
  EXPECT_TRUE(all_nodes_map.empty());
  // The failed query does not throw out of the call: it ends as false, an empty map and this log
  // line.
  EXPECT_NE(panel_log().find("Error fetching nodes: "), std::string::npos) << panel_log();
}

TARVO_ON_BOTH_ENGINES(NodePhaseTest);

}  // namespace
}  // namespace node_fetch_pg
}  // namespace tarvo::traffic
