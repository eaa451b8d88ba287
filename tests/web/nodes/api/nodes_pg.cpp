// The REST API's node list and node creation through the web application on both engines, over
// loopback, with a main-admin key from the settings and a sub-admin's key. The creation's login
// test runs real ssh and sshpass against a throw-away node host; the set-up it starts gets no
// installer source here, so it ends in "error" soon after its first stage.
#include <gtest/gtest.h>

#include <algorithm>
#include <future>

#include "core/model/servers.hpp"
#include "core/traffic_state.hpp"
#include "nodes/ssh.hpp"
#include "provisioning/provision_task.hpp"
#include "support/node_host.hpp"
#include "support/user_route_fixture.hpp"
#include "web/nodes/api/add.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::RouteReply;

// Checks listing and creating nodes by sending HTTP requests to the running application, then
// reading back what they left in the database, the panel log and the state files. The fixture
// seeds the settings and empties the shared traffic totals before the application starts; tests
// then either insert rows directly or post a creation, which logs in over SSH before it answers
// and goes on provisioning in the background. Because of that background work, the fixture waits
// for all provisions to end before it stops. The last tests need no server: they hand JSON bodies
// straight to the request reader and check the fields or the exception.
const char* const kCreated = "Node created and installation started in background.";

class ApiNodesTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names;
    for (const std::string& name : tarvo::testing::Standins::host_tools()) {
      if (name != "sshpass") names.push_back(name);  // the real one reaches the node host
    }
    names.push_back("x");  // what ssh would run as "-oProxyCommand=x"
    return names;
  }
  void before_start() override {
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true}]})");
    // The totals are reached through a free function and so are not tied to one fixture. A total
    // left under "node_1" by a former test would otherwise be counted for a new node that happens
    // to get id 1.
    core::with_node_traffic_state([](Json& totals) { totals = Json::object(); });
  }
  // A creation answers 202 while its set-up still runs on this test's database, files and host, so
  // stopping earlier would pull them away from under it. The wait is an EXPECT, not an ASSERT, so
  // that the totals are emptied even when it times out.
  void before_stop() override {
    EXPECT_TRUE(tarvo::testing::eventually([] { return provision::provisions_in_flight() == 0; },
                                           std::chrono::seconds(120)));
    core::with_node_traffic_state([](Json& totals) { totals = Json::object(); });
  }

  // Sends the body exactly as given, so a test can post broken JSON or an empty text. When the
  // reply is not JSON, the json member keeps its initial value and the raw body is still there for
  // the failure message.
  RouteReply post_with_key(const std::string& key, const std::string& body,
                           const std::string& type = "application/json") {
    httpclient::Request request;
    request.method = "POST";
    request.url = base() + "/api/v1/nodes";
    request.body = body;
    request.headers.add("Content-Type", type);
    request.headers.add("X-API-KEY", key);
    // The server performs a real ssh login before it answers, so the client has to be patient.
    request.read_timeout = std::chrono::seconds(60);
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    if (auto parsed = response.json()) out.json = json(*parsed);
    return out;
  }
  // Holds just the three required fields and points at host_. The password is a parameter so that
  // a test can choose between a login that works and one that fails.
  json new_node(const std::string& password) const {
    return {{"name", "edge"}, {"ip_address", host_.address()}, {"ssh_password", password}};
  }
  // Writes the row directly, so there is no login test, no grant to sub-admins and no set-up. The
  // edit callback runs after the three preset fields and before the insert, so it can override
  // them; the id is read after the insert because the insert is what sets it.
  int64_t stored_node(const std::string& name, const std::string& address,
                      const std::function<void(core::Node&)>& edit = {}) {
    core::Node node;
    node.name = name;
    node.ip_address = address;
    node.ssh_password = "stored-pw";
    if (edit) edit(node);
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, node); }));
    return node.id;
  }
  // Each call opens its own unit of work, so polling it shows what the background set-up has
  // committed since the last call. Ordering by id makes positions such as nodes().at(0) stable.
  std::vector<core::Node> nodes() {
    db::UnitOfWork uow(database());
    return core::nodes().select(uow, "ORDER BY id");
  }
  // The sub-admin must exist, since the row is dereferenced unchecked. An empty optional means a
  // NULL column, which the tests keep apart from a stored empty text.
  std::optional<std::string> allowed_servers(int64_t sub_admin_id) {
    db::UnitOfWork uow(database());
    return core::sub_admins().get(uow, sub_admin_id)->allowed_servers;
  }
  // A plain substring search over the whole panel log. It is also used the other way round, to
  // show that a password was never written there.
  bool logged(const std::string& text) { return panel_log().find(text) != std::string::npos; }
  // A file that does not exist reads as empty, so a caller can search the result without checking
  // first. The error_code overload keeps exists() from throwing.
  std::string known_hosts() {
    std::error_code ec;
    if (!std::filesystem::exists(root().path(nodes::SSH_KNOWN_HOSTS), ec)) return "";
    return root().read(nodes::SSH_KNOWN_HOSTS);
  }
  static json refused(const std::string& message) {
    return {{"success", false}, {"message", message}};
  }

  // A member of the fixture, so each test gets a host object of its own, and it is still alive
  // while before_stop waits for a set-up that may be talking to it.
  tarvo::testing::NodeHost host_;
};

TEST_P(ApiNodesTest, ListAnswersEveryKeyAlikeWithTheTrafficTotals) {
  // This sub-admin is granted only main_config_0 and none of the nodes below. That its list later
  // equals the main admin's shows that the listing is not filtered by allowed_servers.
  const std::string seller_key = sub_admin_key(
      sub_admin("shop", [](core::SubAdmin& s) { s.allowed_servers = "[\"main_config_0\"]"; }));
  EXPECT_EQ(send_with_key("/api/v1/nodes", "main-key").json,
            json({{"success", true}, {"nodes", json::array()}}));

  // The three nodes cover the three forms of last_checked: zero microseconds are left out of the
  // text, 120 microseconds give ".000120", and no value gives null.
  const int64_t online = stored_node("edge-1", "127.0.205.1", [](core::Node& n) {
    n.status = "online";
    n.openvpn_port = "443";
    n.protocol = "tcp";
    n.wg1_port = 51821;
    n.wg_ip = "10.20.0.2";
    n.wg_public_key = "pub=";
    n.communication_method = "direct_tcp";
    n.last_checked = timeutil::DateTime{2024, 3, 9, 14, 5, 7, 0};
  });
  const int64_t leaving = stored_node("edge-2", "127.0.205.2", [](core::Node& n) {
    n.status = "deleting";
    n.last_checked = timeutil::DateTime{2024, 3, 9, 14, 5, 7, 120};
  });
  const int64_t fresh = stored_node("edge-3", "127.0.205.3", [](core::Node& n) {
    n.status = "adding";
    n.last_checked.reset();
  });
  // The state is empty and its file missing: every total is 0, and the next request reads the
  // file again.
  const auto totals = [&](const std::string& key) {
    RouteReply reply = send_with_key("/api/v1/nodes", key);
    EXPECT_EQ(reply.status, 200) << reply.body;
    std::vector<json> out;
    for (const json& record : reply.json["nodes"]) out.push_back(record["total_traffic"]);
    return out;
  };
  EXPECT_EQ(totals("main-key"), (std::vector<json>{0, 0, 0}));
  // Node one has 5000000000 + 7 = 5000000007, a sum that does not fit 32 bits. Node two has no
  // total_tx, which counts as 0, so its total is 12. Node three has no entry and stays at 0, and
  // node_99 has no row here, so it must not appear in the list.
  root().write(core::NODE_TRAFFIC_STATE_FILE,
               "{\"node_" + std::to_string(online) + "\": {\"total_rx\": 5000000000, " +
                   "\"total_tx\": 7}, \"node_" + std::to_string(leaving) +
                   "\": {\"total_rx\": 12}, \"node_99\": {\"total_rx\": 1}}");

  RouteReply main_reply = send_with_key("/api/v1/nodes", "main-key");
  EXPECT_EQ(main_reply.status, 200);
  // The whole reply is compared, so the order of the nodes counts and a field added to or dropped
  // from a record makes the test fail.
  const json expected = {{"success", true},
                         {"nodes",
                          {{{"id", online},
                            {"name", "edge-1"},
                            {"ip_address", "127.0.205.1"},
                            {"openvpn_port", "443"},
                            {"wg1_port", 51821},
                            {"protocol", "tcp"},
                            {"status", "online"},
                            {"last_checked", "2024-03-09T14:05:07"},
                            {"wg_ip", "10.20.0.2"},
                            {"wg_public_key", "pub="},
                            {"communication_method", "direct_tcp"},
                            {"total_traffic", 5000000007}},
                           {{"id", leaving},
                            {"name", "edge-2"},
                            {"ip_address", "127.0.205.2"},
                            {"openvpn_port", "1194"},
                            {"wg1_port", nullptr},
                            {"protocol", "udp"},
                            {"status", "deleting"},
                            {"last_checked", "2024-03-09T14:05:07.000120"},
                            {"wg_ip", nullptr},
                            {"wg_public_key", nullptr},
                            {"communication_method", "wireguard"},
                            {"total_traffic", 12}},
                           {{"id", fresh},
                            {"name", "edge-3"},
                            {"ip_address", "127.0.205.3"},
                            {"openvpn_port", "1194"},
                            {"wg1_port", nullptr},
                            {"protocol", "udp"},
                            {"status", "adding"},
                            {"last_checked", nullptr},
                            {"wg_ip", nullptr},
                            {"wg_public_key", nullptr},
                            {"communication_method", "wireguard"},
                            {"total_traffic", 0}}}}};
  EXPECT_EQ(main_reply.json, expected);
  // Searches the raw text as well, so the stored password would be found under whatever key it
  // appeared.
  EXPECT_EQ(main_reply.body.find("stored-pw"), std::string::npos);
  EXPECT_EQ(send_with_key("/api/v1/nodes", seller_key).json, expected);
  // No key at all is 401, while a key that is not known is 403.
  EXPECT_EQ(send_with_key("/api/v1/nodes", "").status, 401);
  EXPECT_EQ(send_with_key("/api/v1/nodes", "wrong").status, 403);
}

TEST_P(ApiNodesTest, CreationRefusalsWriteNothing) {
  const int64_t shop = sub_admin("shop");
  const std::string seller_key = sub_admin_key(shop);
  // A node on its way out still has its row, so both its name and its address stay taken; two of
  // the cases below each clash with one of them.
  stored_node("old", "127.0.205.9", [](core::Node& n) { n.status = "deleting"; });
  // This body would be accepted from the main admin, as it carries the host's real password. The
  // 403 for the sub-admin's key and the 415 for text/plain therefore come from the key and the
  // content type alone.
  const std::string body = new_node(host_.password()).dump();
  const std::string missing = "Missing required fields: name, ip_address, ssh_password";
  struct Case {
    const char* name;
    std::string key, body;
    int status;
    json reply;
  };
  // The cases also fix the order of the checks. The key is judged before the body, so a sub-admin
  // with no body gets 403 and not 400. An empty object, an empty list and null count as no body,
  // while [1] gets as far as the object check. A false address reads as missing, but the number 5
  // is a type error.
  const Case cases[] = {
      {"a sub-admin's key", seller_key, body, 403,
       refused("Permission denied: Main admin API key required.")},
      {"a sub-admin's key, no body", seller_key, "", 403,
       refused("Permission denied: Main admin API key required.")},
      {"empty object", "main-key", "{}", 400, refused("Request body must be JSON")},
      {"empty list", "main-key", "[]", 400, refused("Request body must be JSON")},
      {"null", "main-key", "null", 400, refused("Request body must be JSON")},
      {"empty name", "main-key",
       json{{"name", ""}, {"ip_address", "127.0.205.8"}, {"ssh_password", "p"}}.dump(), 400,
       refused(missing)},
      {"no password", "main-key", json{{"name", "n"}, {"ip_address", "127.0.205.8"}}.dump(), 400,
       refused(missing)},
      {"false address", "main-key",
       json{{"name", "n"}, {"ip_address", false}, {"ssh_password", "p"}}.dump(), 400,
       refused(missing)},
      {"the name of a node being deleted", "main-key",
       json{{"name", "old"}, {"ip_address", "127.0.205.8"}, {"ssh_password", "p"}}.dump(), 409,
       refused("Node with this name or IP already exists")},
      {"its address", "main-key",
       json{{"name", "new"}, {"ip_address", "127.0.205.9"}, {"ssh_password", "p"}}.dump(), 409,
       refused("Node with this name or IP already exists")},
      // A value of the wrong type, or a body that is no object: the client's error, named.
      {"a list for the body", "main-key", "[1]", 400, refused("the body must be a JSON object")},
      {"a number for the protocol", "main-key",
       json{{"name", "n"}, {"ip_address", "127.0.205.8"}, {"ssh_password", "p"}, {"protocol", 6}}
           .dump(),
       400, refused("protocol must be text")},
      // Not the number's str() as the address to dial, nor a list's as the name to store.
      {"a number for the address", "main-key",
       json{{"name", "n"}, {"ip_address", 5}, {"ssh_password", "p"}}.dump(), 400,
       refused("ip_address must be text")},
      {"a list for the name", "main-key",
       json{{"name", json::array({"x"})}, {"ip_address", "127.0.205.8"}, {"ssh_password", "p"}}
           .dump(),
       400, refused("name must be text")},
      {"an object for the password", "main-key",
       json{
           {"name", "n"}, {"ip_address", "127.0.205.8"}, {"ssh_password", json::object({{"p", 1}})}}
           .dump(),
       400, refused("ssh_password must be text")},
      {"a list for the OpenVPN port", "main-key",
       json{{"name", "n"},
            {"ip_address", "127.0.205.8"},
            {"ssh_password", "p"},
            {"openvpn_port", json::array({1194})}}
           .dump(),
       400, refused("openvpn_port must be a port number (a whole number from 0 to 2147483647)")},
      {"a fraction for the OpenVPN port", "main-key",
       json{{"name", "n"},
            {"ip_address", "127.0.205.8"},
            {"ssh_password", "p"},
            {"openvpn_port", 1.5}}
           .dump(),
       400, refused("openvpn_port must be a port number (a whole number from 0 to 2147483647)")},
      {"words for the Cisco port", "main-key",
       json{{"name", "n"},
            {"ip_address", "127.0.205.8"},
            {"ssh_password", "p"},
            {"cisco_port", "4x43"}}
           .dump(),
       400, refused("cisco_port must be a whole number from 0 to 2147483647, or empty")},
      {"a switch that is none", "main-key",
       json{{"name", "n"},
            {"ip_address", "127.0.205.8"},
            {"ssh_password", "p"},
            {"show_main_config", "x7"}}
           .dump(),
       400, refused("show_main_config must be true or false")},
      {"a number for the user sync", "main-key",
       json{{"name", "n"},
            {"ip_address", "127.0.205.8"},
            {"ssh_password", "p"},
            {"sync_all_users", 2}}
           .dump(),
       400, refused("sync_all_users must be true or false")},
      {"a number for the transport", "main-key",
       json{{"name", "n"},
            {"ip_address", "127.0.205.8"},
            {"ssh_password", "p"},
            {"communication_method", 1}}
           .dump(),
       400, refused("communication_method must be text")},
      {"a Cisco port beyond the column", "main-key",
       json{{"name", "n"},
            {"ip_address", "127.0.205.8"},
            {"ssh_password", "p"},
            {"cisco_port", "99999999999"}}
           .dump(),
       400, refused("cisco_port must be a whole number from 0 to 2147483647, or empty")},
      // Refused by the address's rule before any SSH attempt.
      {"an address ssh would read as an option", "main-key",
       json{{"name", "new"}, {"ip_address", "-oProxyCommand=x"}, {"ssh_password", "p"}}.dump(), 400,
       refused("ip_address must be a host name or IPv4 address (letters, digits, dots and "
               "hyphens, without a scheme, path, blank or port) ('-oProxyCommand=x')")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = post_with_key(c.key, c.body);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json, c.reply);
  }
  EXPECT_EQ(post_with_key("main-key", body, "text/plain").status, 415);
  EXPECT_EQ(post_with_key("main-key", "{oops").status, 400);

  EXPECT_TRUE(standins_->calls("x").empty());
  // The one row is "old", inserted above. The sub-admin's grants are still NULL and no set-up is
  // in flight, so no refused request got as far as storing, granting or provisioning.
  EXPECT_EQ(nodes().size(), 1u);
  EXPECT_EQ(allowed_servers(shop), std::nullopt);
  EXPECT_EQ(provision::provisions_in_flight(), 0);
}

TEST_P(ApiNodesTest, WrongPasswordIsRefusedAndNothingIsWritten) {
  // No request uses this sub-admin's key; it is here so that a grant made in spite of the failed
  // login would show up in its allowed_servers.
  const int64_t shop = sub_admin("shop");
  RouteReply reply = post_with_key("main-key", new_node("not-the-password").dump());
  EXPECT_EQ(reply.status, 400);
  EXPECT_EQ(reply.json, refused("SSH connection failed. Check IP/Password. Error: root@" +
                                host_.address() + ": Permission denied (password)."))
      << host_.sshd_log();
  EXPECT_TRUE(nodes().empty());
  EXPECT_EQ(allowed_servers(shop), std::nullopt);
  EXPECT_EQ(provision::provisions_in_flight(), 0);
  EXPECT_FALSE(logged("not-the-password"));
}

TEST_P(ApiNodesTest, LoginTestKeepsTheHostKeyAndRequiresItAfterwards) {
  // The password is right, so the failure can only come from the host key: the file already lists
  // another key for this host, and ssh gives up before it logs in.
  root().write(nodes::SSH_KNOWN_HOSTS, host_.foreign_known_hosts_line());
  RouteReply reply = post_with_key("main-key", new_node(host_.password()).dump());
  EXPECT_EQ(reply.status, 400);
  EXPECT_NE(reply.json["message"].get<std::string>().find("Host key verification failed."),
            std::string::npos)
      << reply.body;
  EXPECT_TRUE(nodes().empty());

  // With no entry left, the first contact is accepted and the host's key is written to the file.
  // That stored key is what later connections are held to.
  root().write(nodes::SSH_KNOWN_HOSTS, "");
  EXPECT_EQ(post_with_key("main-key", new_node(host_.password()).dump()).status, 202);
  EXPECT_NE(known_hosts().find(host_.host_key()), std::string::npos) << known_hosts();
}

TEST_P(ApiNodesTest, RightPasswordStoresTheNodeGrantsItAndStartsItsSetUp) {
  // The new id is not known in advance: the holder and the totals cover the first twenty.
  json held = json::array();
  Json totals = Json::object();
  for (int id = 1; id <= 20; ++id) {
    held.push_back("node_config_" + std::to_string(id));
    totals["node_" + std::to_string(id)] = {{"total_rx", 1}, {"total_tx", 2}};
  }
  // All twenty totals are put in memory first, so whichever id the database hands out already has
  // stale traffic for the creation to remove.
  core::with_node_traffic_state([&](Json& state) { state = totals; });
  // The five sub-admins cover the states of allowed_servers: NULL, empty text, broken JSON, a list
  // without the new node and a list that already has it. The first three must end with a list
  // holding just the new key, the fourth gets it appended, and the fifth is left as it is.
  const int64_t none = sub_admin("none");
  const int64_t empty = sub_admin("empty", [](core::SubAdmin& s) { s.allowed_servers = ""; });
  const int64_t broken = sub_admin("broken", [](core::SubAdmin& s) { s.allowed_servers = "{oo"; });
  const int64_t some =
      sub_admin("some", [](core::SubAdmin& s) { s.allowed_servers = "[\"main_config_0\"]"; });
  const int64_t holder =
      sub_admin("holder", [&](core::SubAdmin& s) { s.allowed_servers = held.dump(); });
  json body = new_node(host_.password());
  // Several values come in a form other than the stored one: "TCP" becomes "tcp", the number 443
  // becomes the text "443", and the text "4443" becomes the number 4443.
  body.update({{"protocol", "TCP"},
               {"openvpn_port", 443},
               {"cisco_port", "4443"},
               {"show_main_config", false},
               {"communication_method", "direct_tcp"},
               {"sync_all_users", false},
               {"main_server_endpoint", "ignored"}});

  RouteReply reply = post_with_key("main-key", body.dump());

  // An ASSERT, because a refusal has no node_id and reading it on the next line would throw.
  ASSERT_EQ(reply.status, 202) << reply.body;
  const int64_t id = reply.json["node_id"].get<int64_t>();
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", kCreated}, {"node_id", id}}));
  // Beyond 20, the holder would lack the new key and the totals would have no entry to remove, so
  // the counts of 4 grants and 19 remaining totals would no longer hold.
  ASSERT_LE(id, 20);
  const std::string key = "node_config_" + std::to_string(id);
  std::vector<core::Node> rows = nodes();
  // The set-up is already running when the row is read, so the status may have moved on and is
  // left to the polling further down.
  ASSERT_EQ(rows.size(), 1u);
  const core::Node& node = rows[0];
  EXPECT_EQ(node.id, id);
  EXPECT_EQ(node.name, "edge");
  EXPECT_EQ(node.ip_address, host_.address());
  EXPECT_EQ(node.ssh_password, host_.password());
  EXPECT_EQ(node.openvpn_port, "443");
  EXPECT_EQ(node.protocol, "tcp");
  EXPECT_FALSE(node.show_main_config);
  EXPECT_EQ(node.communication_method, "direct_tcp");
  EXPECT_EQ(node.cisco_port, 4443);
  EXPECT_EQ(node.display_order, 0);
  EXPECT_FALSE(node.wg_ip.has_value());
  EXPECT_TRUE(node.last_checked.has_value());

  // Every sub-admin holds the new node's key from the commit on.
  const std::string alone = "[\"" + key + "\"]";
  EXPECT_EQ(allowed_servers(none), alone);
  EXPECT_EQ(allowed_servers(empty), alone);
  EXPECT_EQ(allowed_servers(broken), alone);
  EXPECT_EQ(allowed_servers(some), "[\"main_config_0\", \"" + key + "\"]");
  // held.dump() writes no blank after a comma, unlike the list appended to above, so equality
  // shows that the text was not even rewritten.
  EXPECT_EQ(allowed_servers(holder), held.dump());
  EXPECT_TRUE(
      logged("API: Granted immediate access to node " + std::to_string(id) + " for 4 sub-admins."))
      << panel_log();

  // The new node starts at zero traffic; the other totals stay, in memory and in the file.
  Json saved = pyjson::loads(root().read(core::NODE_TRAFFIC_STATE_FILE));
  // Of the 20 totals only the new node's entry is gone, which leaves 19.
  EXPECT_FALSE(saved.contains("node_" + std::to_string(id)));
  EXPECT_EQ(saved.size(), 19u);
  EXPECT_TRUE(logged("Traffic data cleaned up for node_" + std::to_string(id)));

  // The set-up runs: the node leaves "adding" (without an installer source it ends in "error").
  EXPECT_TRUE(tarvo::testing::eventually(
      [&] { return nodes().at(0).status != "adding" && provision::provisions_in_flight() == 0; },
      std::chrono::seconds(120)));
  EXPECT_EQ(nodes().at(0).status, "error");
  EXPECT_TRUE(logged("Provisioning Started for edge"));
  EXPECT_TRUE(logged("Provisioning FAILED: no OpenVPN installer address is set")) << panel_log();
  // Checked after the set-up has ended, so the search covers what provisioning logged as well as
  // the request itself.
  EXPECT_FALSE(logged(host_.password()));
}

TEST_P(ApiNodesTest, TwoSimultaneousAddsOfOneNodeCannotBothPass) {
  const std::string body = new_node(host_.password()).dump();
  std::vector<std::future<int>> adds;
  for (int i = 0; i < 2; ++i) {
    // The async policy gives each request a thread of its own. A deferred task would run only
    // inside get(), one after the other, and the two adds would never overlap.
    adds.push_back(std::async(std::launch::async, [&] {
      httpclient::Request request;
      request.method = "POST";
      request.url = base() + "/api/v1/nodes";
      request.body = body;
      request.headers.add("Content-Type", "application/json");
      request.headers.add("X-API-KEY", "main-key");
      // Each thread uses its own client, so the requests share no connection or client state and
      // can be under way together.
      httpclient::Client own;
      return own.send(request).status;
    }));
  }
  std::vector<int> statuses;
  // Both replies are collected before anything is checked, so the row count below is taken when
  // neither request is running.
  for (auto& add : adds) statuses.push_back(add.get());
  // Either request may win, so the statuses are sorted to make the comparison independent of the
  // order: one 202 and one 409.
  std::sort(statuses.begin(), statuses.end());
  EXPECT_EQ(statuses, (std::vector<int>{202, 409}));
  EXPECT_EQ(nodes().size(), 1u);
}

TARVO_ON_BOTH_ENGINES(ApiNodesTest);

// The body's readings, without the SSH test.
TEST(NewNodeRequestTest, CiscoPortReadings) {
  // A null value stands for a body without the key, since the loop adds cisco_port only when the
  // value is not null; a null sent explicitly is not covered here. Note the split at zero: the
  // number 0 gives no port, while the text "0" gives port 0.
  struct Case {
    const char* name;
    Json value;
    std::optional<int> port;
    bool refused = false;
  };
  const Case cases[] = {
      {"absent", Json(), std::nullopt},
      {"the number 0", 0, std::nullopt},
      {"the empty text", "", std::nullopt},
      {"the text 0", "0", 0},
      {"the text 4443", "4443", 4443},
      {"the number 4443", 4443, 4443},
      {"a whole number written with a point", 4443.0, 4443},
      {"Persian digits", "۴۴۳", 443},
      // Junk is refused, never stored as no port of its own.
      {"a text with a letter", "44a3", std::nullopt, true},
      {"a minus sign", "-443", std::nullopt, true},
      {"a fraction", 443.5, std::nullopt, true},
      {"true", true, std::nullopt, true},
      {"false", false, std::nullopt, true},
      {"beyond the column", "99999999999", std::nullopt, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The address and password are left out on purpose: the reader does not throw for missing
    // fields, so an exception here can only be about the port.
    Json body = {{"name", "n"}};
    if (!c.value.is_null()) body["cisco_port"] = c.value;
    if (c.refused) {
      EXPECT_THROW(web::read_new_node_request(body), web::FieldError);
    } else {
      EXPECT_EQ(web::read_new_node_request(body).node.cisco_port, c.port);
    }
  }
}

TEST(NewNodeRequestTest, DefaultsAndTextForms) {
  web::NewNodeRequest plain = web::read_new_node_request(
      {{"name", "n"}, {"ip_address", "127.0.205.5"}, {"ssh_password", "p"}});
  // The flag tells whether name, address and password were all given. The reader reports a gap
  // this way rather than by an exception, and leaves the refusal to its caller.
  EXPECT_TRUE(plain.complete);
  EXPECT_EQ(plain.node.openvpn_port, "1194");
  EXPECT_EQ(plain.node.protocol, "udp");
  EXPECT_TRUE(plain.node.show_main_config);
  EXPECT_EQ(plain.node.communication_method, "wireguard");
  EXPECT_FALSE(plain.sync_all_users);
  EXPECT_EQ(plain.main_server_endpoint, "");

  // Forms that are accepted though they are not the plain type: 1194.0 is a whole number and
  // becomes "1194", 0 switches show_main_config off, and "yes" switches sync_all_users on.
  web::NewNodeRequest given = web::read_new_node_request({{"name", "seven"},
                                                          {"ip_address", "127.0.205.5"},
                                                          {"ssh_password", "p"},
                                                          {"openvpn_port", 1194.0},
                                                          {"show_main_config", 0},
                                                          {"sync_all_users", "yes"}});
  EXPECT_EQ(given.node.name, "seven");
  EXPECT_EQ(given.node.openvpn_port, "1194") << "the port's digits";
  EXPECT_FALSE(given.node.show_main_config);
  EXPECT_TRUE(given.sync_all_users);
  EXPECT_FALSE(web::read_new_node_request({{"name", "n"}, {"ip_address", "a"}}).complete);
  // None of the required fields is there either, yet the wrong type throws: types are judged even
  // in an incomplete body.
  EXPECT_THROW(web::read_new_node_request({{"protocol", 6}}), std::invalid_argument);
  // A text field given a true value of another type is refused, never stored by its str(); a
  // false one reads as missing.
  for (const char* key : {"name", "ip_address", "ssh_password", "communication_method"}) {
    SCOPED_TRACE(key);
    EXPECT_THROW(web::read_new_node_request({{key, 7}}), web::FieldError);
  }
  // The number 0 is a false value, so the name counts as missing and nothing is thrown, whereas 7
  // in the same field is a type error in the loop above.
  EXPECT_FALSE(web::read_new_node_request({{"name", 0}, {"ip_address", "a"}, {"ssh_password", "p"}})
                   .complete);
}

}  // namespace
}  // namespace tarvo::app
