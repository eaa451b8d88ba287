// The node figures of the main admin's node pages through the web application on both engines:
// one node's details and the list of all nodes with theirs, over the odd node lists, permission
// lists, port bindings and traffic totals that the two views read, their error replies and the
// guard.
#include <gtest/gtest.h>

#include <map>
#include <tuple>

#include "core/model/servers.hpp"
#include "core/traffic_state.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/unsigned_upgrade.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

// Drives the two node views with real requests against seeded rows and compares their answers,
// since they apply different rules to the same stored text. Each test first writes nodes, users
// and sub-admins through the helpers, then reads one node with details() and all of them with
// listed(). Where odd data makes the views differ, both numbers are pinned instead of being forced
// to agree. Traffic totals, the node status cache and the agent upgrade records are held outside
// the rows a test seeds, so the start and stop hooks both reset them.
class NodeDetailsTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    // The totals become an empty object, not null. PortBindingsAndTrafficTotals depends on this
    // start, because the list view reads the totals file only when the totals in memory are empty.
    core::with_node_traffic_state([](Json& totals) { totals = Json::object(); });
    nodes::clear_node_status_cache();
    nodes::forget_agent_upgrades();
  }
  void before_stop() override {
    // Cleared again on the way out, so that totals or failures left by one test do not reach
    // whatever runs next in the same process.
    core::with_node_traffic_state([](Json& totals) { totals = Json::object(); });
    nodes::clear_node_status_cache();
    nodes::forget_agent_upgrades();
  }

  // Nodes 1 to `count` (ids checked), "n<id>" each, listed in reverse id order.
  void nodes(int count, const std::function<void(core::Node&)>& edit = {}) {
    // The tests address nodes by literal id, so the numbering must start at 1 without gaps; the
    // ASSERT on n.id guards that. A failed ASSERT here leaves only this helper, and the test body
    // goes on.
    for (int i = 1; i <= count; ++i) {
      core::Node n;
      n.name = "n" + std::to_string(i);
      n.ip_address = "10.0.0." + std::to_string(i);
      n.ssh_password = "pw";
      n.status = "online";
      n.wg_ip = "10.8.0." + std::to_string(i);
      // Lower values are listed first: with four nodes, node 1 gets 3 and node 2 gets 2, so node 2
      // comes before node 1.
      n.display_order = count - i;
      if (edit) edit(n);
      ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, n); }));
      ASSERT_EQ(n.id, i);
    }
  }
  // Reads, changes and writes the row within one unit of work. An unknown id makes value() throw,
  // so call it only after nodes() has created the row.
  void edit_node(int64_t id, const std::function<void(core::Node&)>& edit) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::Node n = core::nodes().get(uow, id).value();
      edit(n);
      core::nodes().update(uow, n);
    }));
  }
  // The user has no owning sub-admin, which is what makes it count towards total_main_users. The
  // list is stored exactly as given, so malformed text and null reach the views unchanged.
  void main_user(const std::string& name, const std::optional<std::string>& list) {
    user(name, std::nullopt, [&](core::User& u) { u.allowed_nodes = list; });
  }
  // The list is raw text meant to hold a JSON array of keys; nothing is checked here, so a test
  // can store broken JSON or a bare number.
  void seller_with(const std::string& name, const std::optional<std::string>& list) {
    sub_admin(name, [&](core::SubAdmin& s) { s.allowed_servers = list; });
  }
  int64_t tunnel_of(int node_id) {
    core::TunnelProfile p;
    p.server_type = "node";
    p.node_id = node_id;
    p.name = "t" + std::to_string(node_id);
    p.address = "t.example.com";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::tunnel_profiles().insert(uow, p); }));
    // The id is filled in by the insert. Permission keys are built from this profile id, not from
    // the node id.
    return p.id;
  }
  // Returns the whole reply without checking it, for tests that expect an error; details() is the
  // variant that expects success.
  RouteReply one(int64_t id) {
    return call("GET", "/get_node_details/" + std::to_string(id), admin());
  }
  json details(int64_t id) {
    RouteReply reply = one(id);
    EXPECT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["success"], true);
    return reply.json["details"];
  }
  // For each node: its count in the single view and in the list, and the total beside it.
  struct Count {
    int64_t node;
    int single, list;
  };
  // The list is fetched once, before the single views. An entry such as {5, 6, 8} reads as node 5,
  // six in the single view, eight in the list. A node absent from the list yields null, which
  // fails the comparison.
  void expect_counts(const char* field, std::initializer_list<Count> counts,
                     const char* total_field, int total) {
    std::map<int64_t, json> all = listed();
    for (const Count& c : counts) {
      SCOPED_TRACE(c.node);
      json one = details(c.node);
      EXPECT_EQ(one[field], c.single);
      EXPECT_EQ(all[c.node][field], c.list);
      EXPECT_EQ(one[total_field], total);
      EXPECT_EQ(all[c.node][total_field], total);
    }
  }
  // The details of every listed node by id.
  std::map<int64_t, json> listed() {
    RouteReply reply = call("GET", "/get_all_nodes_with_details", admin());
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::map<int64_t, json> out;
    for (const json& record : reply.json["nodes"]) out[record["id"]] = record["details"];
    return out;
  }
};

TEST_P(NodeDetailsTest, UserCountsFollowEachViewsRuleForNodeLists) {
  nodes(7);
  main_user("only", "5");
  main_user("first", "5,7");
  main_user("last", "7,5");
  main_user("between", "1,5,7");
  main_user("beside_empty", "1,,5");
  main_user("blank", "1, 5");
  main_user("zero", "05");
  main_user("twice", "5,5");
  main_user("empty", "");
  main_user("null", std::nullopt);
  user("resold", sub_admin(), [](core::User& u) { u.allowed_nodes = "5"; });

  // For node 5 the single view matches the exact text between commas: only, first, last, between,
  // beside_empty and twice make 6. The list view compares numbers, so "1, 5" and "05" count too,
  // making 8. "5,5" counts once in both. The total is 10 because the resold user belongs to a
  // sub-admin.
  expect_counts("user_access_count", {{5, 6, 8}, {1, 3, 3}, {7, 3, 3}, {2, 0, 0}},
                "total_main_users", 10);
}

TEST_P(NodeDetailsTest, SubAdminCountsFollowTheirKeysAndTunnelProfiles) {
  // Twelve nodes are needed so that node_config_12 exists beside node 1, whose expected count of 0
  // shows that a key is not matched by its beginning.
  nodes(12);
  const int64_t tunnel = tunnel_of(3);
  const std::string tunnel_key = "node_tunnel_" + std::to_string(tunnel);
  seller_with("direct12", R"(["node_config_12"])");
  seller_with("tunnel3", R"(["main_config_0", ")" + tunnel_key + R"("])");
  seller_with("both3", R"(["node_config_3", ")" + tunnel_key + R"("])");
  seller_with("not_json", "node_config_3");
  seller_with("bad_tunnel_first", R"(["node_tunnel_x", "node_config_5"])");
  seller_with("bad_tunnel_last", R"(["node_config_5", "node_tunnel_x"])");
  seller_with("null", std::nullopt);
  seller_with("number", "5");
  seller_with("others", R"(["main_config_0", "multi_server_0", "node_tunnel_999"])");

  // Node 3 is reached by tunnel3 through the profile and by both3 in two ways, yet both3 counts
  // once, giving 2. For node 5 the single view gives up on a list at the unreadable tunnel key, so
  // only bad_tunnel_last, where the granting key comes first, counts; the list view counts both.
  // Unparsable, null and non-array lists grant nothing but stay in the total of 9.
  expect_counts("sub_admin_access_count", {{12, 1, 1}, {3, 2, 2}, {5, 1, 2}, {1, 0, 0}},
                "total_sub_admins", 9);

  // An entry that is not text before a granting one fails the single view alone.
  seller_with("numbers_first", R"([7, "node_config_5"])");
  // Still 2: the list view neither counts the new sub-admin nor fails because of it.
  EXPECT_EQ(listed()[5]["sub_admin_access_count"], 2);
  RouteReply failed = one(5);
  EXPECT_EQ(failed.status, 500);
  EXPECT_EQ(failed.json["success"], false);
  EXPECT_NE(failed.json["message"].get<std::string>().find("startswith"), std::string::npos);
  EXPECT_NE(panel_log().find("Error getting details for node 5: "), std::string::npos);
}

TEST_P(NodeDetailsTest, PortBindingsAndTrafficTotals) {
  nodes(7);
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    for (int port : {1195, 1196}) {
      core::PortProtocol p;
      p.public_port = port;
      p.protocol = "udp";
      p.management_port = port + 10000;
      core::port_protocols().insert(uow, p);
      // Each port is bound to the node and to main, so the expected count of 2 is the ports bound
      // to node 7, not all four bindings.
      core::port_servers().add(uow, p.id, "node_7");
      core::port_servers().add(uow, p.id, "main");
    }
  }));
  // The list loads empty totals from their file; the single view uses them as they are.
  root().write("/root/instance/node_traffic.json",
               R"({"node_5": {"total_rx": 10, "total_tx": 5}, "node_3": {"total_rx": 7}})");
  // The order of these reads matters. The single view sees 0 while memory is empty, the list
  // request then loads the file, and only after that does the single view report 10 + 5 = 15.
  EXPECT_EQ(details(5)["total_traffic_bytes"], 0);
  std::map<int64_t, json> all = listed();
  EXPECT_EQ(all[5]["total_traffic_bytes"], 15);
  // node_3 has no total_tx in the file; the missing half counts as zero.
  EXPECT_EQ(all[3]["total_traffic_bytes"], 7);
  EXPECT_EQ(all[1]["total_traffic_bytes"], 0);
  EXPECT_EQ(details(5)["total_traffic_bytes"], 15);
  EXPECT_EQ(all[7]["custom_port_count"], 2);
  EXPECT_EQ(details(7)["custom_port_count"], 2);
  EXPECT_EQ(all[1]["custom_port_count"], 0);
  // Comparing the whole object also catches a field that is added or dropped, which the
  // single-field checks above would miss.
  EXPECT_EQ(details(7), json({{"total_traffic_bytes", 0},
                              {"user_access_count", 0},
                              {"total_main_users", 0},
                              {"sub_admin_access_count", 0},
                              {"total_sub_admins", 0},
                              {"custom_port_count", 2}}));
}

TEST_P(NodeDetailsTest, ListRecordsOrderAndLeftOutNodes) {
  nodes(4);
  // Empty and null addresses are separate cases that must both be shown as "Not Configured".
  edit_node(1, [](core::Node& n) { n.wg_ip = ""; });
  edit_node(2, [](core::Node& n) { n.wg_ip = std::nullopt; });
  edit_node(3, [](core::Node& n) { n.status = "deleting"; });
  // A null status leaves the node out of the list just as "deleting" does, so only nodes 2 and 1
  // remain.
  edit_node(4, [](core::Node& n) { n.status = std::nullopt; });
  main_user("u", "1");
  // The reason of an offline record is listed as it is held; an online record has none. The
  // time of the last check is the record's, null where it holds none.
  for (auto [id, status, error] : {std::tuple{2, "offline", "Failed to connect: <b>refused</b>"},
                                   {1, "online", "an old failure"}}) {
    nodes::update_node_status(id, [&](Json& record) {
      record = {{"status", status}, {"error", error}};
      if (id == 2) record["last_checked"] = "2026-12-29T03:42:43.500000";
      return 0;
    });
  }
  // The users whose changes a node has not taken yet are named, with why the last try failed.
  nodes::keep_missed_commands("10.0.0.2", {{"ann", "kill"}, {"bob", "enable_user"}});
  nodes::note_kept_change_refused("10.0.0.2", "ann", "no answer");
  RouteReply reply = call("GET", "/get_all_nodes_with_details", admin());
  ASSERT_EQ(reply.status, 200);
  // Node 2 is shown as "online" although its cached record says offline: the status comes from the
  // row, the reason and check time from the record.
  EXPECT_EQ(reply.json, json::parse(R"({"success": true, "nodes": [
      {"id": 2, "name": "n2", "ip_address": "10.0.0.2", "status": "online",
       "status_reason": "Failed to connect: <b>refused</b>", "last_check": "2026-12-29T03:42:43.500000",
       "waiting_changes": {"count": 2, "names": ["ann", "bob"], "why": "no answer"},
       "communication_method": "wireguard", "wg_ip": "Not Configured", "openvpn_port": "1194",
       "protocol": "udp", "details": {"total_traffic_bytes": 0, "user_access_count": 0,
       "total_main_users": 1, "sub_admin_access_count": 0, "total_sub_admins": 0,
       "custom_port_count": 0}},
      {"id": 1, "name": "n1", "ip_address": "10.0.0.1", "status": "online", "status_reason": "",
       "last_check": null, "waiting_changes": {"count": 0, "names": [], "why": ""},
       "communication_method": "wireguard", "wg_ip": "Not Configured", "openvpn_port": "1194",
       "protocol": "udp", "details": {"total_traffic_bytes": 0, "user_access_count": 1,
       "total_main_users": 1, "sub_admin_access_count": 0, "total_sub_admins": 0,
       "custom_port_count": 0}}]})"));

  edit_node(1, [](core::Node& n) { n.status = "deleting"; });
  edit_node(2, [](core::Node& n) { n.status = "deleting"; });
  // With no node left to show, the reply still succeeds and holds an empty array, not null.
  EXPECT_EQ(call("GET", "/get_all_nodes_with_details", admin()).json,
            json({{"success", true}, {"nodes", json::array()}}));
}

// A node whose agent the panel could not give a secret says why, online or offline (after
// the agent's own failure), until a try succeeds.
TEST_P(NodeDetailsTest, ListRecordsTellAFailedAgentUpgrade) {
  nodes(2);
  nodes::update_node_status(2, [](Json& record) {
    record = {{"status", "offline"}, {"error", "Failed to connect"}};
    return 0;
  });
  // Fetches the list anew on each call, so the same lambda serves before and after the successful
  // try.
  auto reasons = [this] {
    std::map<int64_t, std::string> out;
    const RouteReply reply = call("GET", "/get_all_nodes_with_details", admin());
    for (const json& n : reply.json["nodes"]) {
      out[n["id"].get<int64_t>()] = n["status_reason"].get<std::string>();
    }
    return out;
  };
  std::map<int64_t, core::Node> rows;
  for (int64_t id : {1, 2}) {
    // One failing reply is queued for each node's try. None is queued for the later try on node 1,
    // which is therefore free to succeed.
    standins_->queue("sshpass", {.status = 5, .err = "Permission denied, please try again."});
    {
      // The inner scope ends this unit of work before the upgrade, which is handed the database
      // itself.
      db::UnitOfWork uow(database());
      rows[id] = core::nodes().get(uow, id).value();
    }
    const std::optional<nodes::AgentUpgrade> tried =
        nodes::upgrade_agent_of_node(database(), rows[id]);
    ASSERT_TRUE(tried && !tried->done);
  }
  const std::string failure = nodes::agent_upgrade_failure(rows[1]);
  // Only the beginning is compared because the text ends with the time of the next try. The full
  // stop of the remote error is dropped before the semicolon.
  EXPECT_TRUE(failure.starts_with(
      "Agent not upgraded to signed requests: its secret could not be written on the node: "
      "remote command failed (exit 5): Permission denied, please try again; next try after "))
      << failure;
  // Node 1 has no failure of its own, so the upgrade failure stands alone; node 2 shows its
  // connection error first, then a semicolon and the upgrade failure.
  EXPECT_EQ(reasons(),
            (std::map<int64_t, std::string>{
                {1, failure}, {2, "Failed to connect; " + nodes::agent_upgrade_failure(rows[2])}}));

  core::Node node;
  {
    db::UnitOfWork uow(database());
    node = core::nodes().get(uow, 1).value();
  }
  // A direct call tries at once, although the recorded failure names a later time for the next
  // try.
  const std::optional<nodes::AgentUpgrade> tried = nodes::upgrade_agent_of_node(database(), node);
  ASSERT_TRUE(tried && tried->done);
  EXPECT_EQ(reasons()[1], "");
}

TEST_P(NodeDetailsTest, UnknownNodeAndTheGuard) {
  nodes(1);
  EXPECT_EQ(one(99).status, 404);
  EXPECT_EQ(one(99).json, json({{"success", false}, {"message", "Node not found"}}));
  for (const char* path : {"/get_node_details/1", "/get_all_nodes_with_details"}) {
    SCOPED_TRACE(path);
    // Neither a missing session nor a sub-admin's gets in. Both are redirected, and the reply
    // carries no JSON, so no node data comes with it.
    for (const pyjson::Json& session : {pyjson::Json(nullptr), seller(1)}) {
      RouteReply refused = call("GET", path, session);
      EXPECT_EQ(refused.status, 302);
      EXPECT_TRUE(refused.json.is_null());
    }
  }
}

// TEST_P bodies run only once their suite is instantiated, so without this line none of the tests
// above would run.
TARVO_ON_BOTH_ENGINES(NodeDetailsTest);

}  // namespace
}  // namespace tarvo::app
