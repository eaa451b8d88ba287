// The extra OpenVPN instance routes through the web application on both engines: the listings,
// adding instances to servers and taking them off again, each as the main admin's session view
// and, where there is one, its API-key twin. The main server's commands go to the recording
// systemctl (ps and kill too), the nodes' to the recording sshpass.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/model/servers.hpp"
#include "support/user_route_fixture.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using AnyOrder = nlohmann::json;
using testing::RouteReply;

// Has to stay the same text as the key in before_start's settings.json; the two are matched at run
// time, and a difference would turn the successful twin calls below into key refusals.
constexpr const char* kMainKey = "main-key";
constexpr const char* kJson = "application/json";

// Tests seed rows straight into the database with node() and instance(), act through the routes,
// then read back both the rows and the recorded commands. Seeding runs no command, so whatever
// standins_ has recorded comes from a route.
class PortInstancesTest : public testing::UserRouteTest {
 protected:
  // Adds ps and kill to the recorded programs, so a route that looks for or ends a process on the
  // main server is recorded too and does not reach the host's own processes.
  std::vector<std::string> tools() override {
    std::vector<std::string> names = tarvo::testing::Standins::host_tools();
    names.insert(names.end(), {"ps", "kill"});
    return names;
  }
  // Gives the application one active main-admin key, for the twins, and a main server
  // configuration under the temporary root. PortListingsOfSessionAndTwin replaces both files
  // later.
  void before_start() override {
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true}]})");
    root().write("/etc/openvpn/server/server.conf", "port 1194\nproto udp\n");
  }

  // `method` on `path` with `key` in X-API-KEY (none when empty) and a JSON body.
  RouteReply with_key(const std::string& method, const std::string& path, const std::string& key,
                      const std::string& body = "") {
    // The content type goes along only with a body, so a call without one does not declare JSON it
    // does not carry.
    return send_with_key(path, key, method, body, body.empty() ? "" : kJson);
  }
  // Acts as the main admin and declares JSON even for an empty body, as the whole-instance deletes
  // below send. The CSRF token goes along by default; passing false as the last argument of send
  // withholds it.
  RouteReply json_call(const std::string& method, const std::string& path,
                       const std::string& body) {
    return send(method, path, admin(), body, kJson);
  }

  // Stores a node and returns the id that the insert filled in; its server identifier is "node_"
  // and that id. Port 1300 and tcp are what the listing test expects as the node's default port.
  int64_t node(const std::string& name, int display_order = 0,
               const std::string& address = "127.0.195.1") {
    core::Node row;
    row.name = name;
    row.ip_address = address;
    row.ssh_password = "pw";
    row.openvpn_port = "1300";
    row.protocol = "tcp";
    row.display_order = display_order;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  }
  // Writes the instance and its assignments without the route's checks. That lets tests set up
  // states the adding route refuses or skips, such as the identifiers "node_x" and "node_9999".
  int64_t instance(int port, const std::string& protocol, std::vector<std::string> servers,
                   std::optional<std::string> label = std::nullopt) {
    core::PortProtocol row;
    row.public_port = port;
    row.protocol = protocol;
    // Follows the rule the route uses: 20000 is added for TCP and 10000 for UDP, so 1195/udp gets
    // 11195 and 1196/tcp gets 21196. The management port is unique, so two seeded instances must
    // not meet on the same sum.
    row.management_port = port + (protocol == "tcp" ? 20000 : 10000);
    row.display_name = label;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::port_protocols().insert(uow, row);
      // The assignments need row.id, which is set by the insert, so the insert has to come first.
      for (const std::string& server : servers) core::port_servers().add(uow, row.id, server);
    }));
    return row.id;
  }
  // Opens a new unit of work, so it sees what the routes have stored. Ordering by id puts the
  // oldest instance at index 0.
  std::vector<core::PortProtocol> instances() {
    db::UnitOfWork uow(database());
    return core::port_protocols().select(uow, "ORDER BY id");
  }
  // Reads the assignments of one instance; an instance that has been removed, or was never
  // assigned, gives an empty list.
  std::vector<std::string> servers_of(int64_t id) {
    db::UnitOfWork uow(database());
    return core::port_servers().servers_of(uow, id);
  }
  // The remote command lines sent to nodes, and the local systemctl lines.
  std::vector<std::string> ssh_commands() {
    // The last argument of an sshpass call is the command line for the node; the one before it is
    // the login target, which AddingSetsUpEachNewServerOnce checks separately.
    std::vector<std::string> out;
    for (const tarvo::testing::Call& call : standins_->calls("sshpass")) {
      out.push_back(call.argv.back());
    }
    return out;
  }
  // Here the whole line is kept, program name included, since these commands run locally and have
  // no remote part to cut out.
  std::vector<std::string> systemctl_lines() {
    std::vector<std::string> out;
    for (const tarvo::testing::Call& call : standins_->calls("systemctl")) {
      out.push_back(call.line());
    }
    return out;
  }
};

// Who may call: the session views send anyone but the main admin to the login page with the
// flash, the twins refuse every key but a main-admin one with JSON, and without a key or a
// CSRF token a changing request meets the CSRF refusal first.
TEST_P(PortInstancesTest, SessionViewsAndTwinsRefuseOtherCallers) {
  int64_t shop = sub_admin();
  std::string shop_key = sub_admin_key(shop);
  // A real instance with a real assignment: a delete that got past the guards would show in the
  // counts at the end of the test.
  int64_t id = instance(1195, "udp", {"main"});
  const std::string whole = "/api/v1/ports/" + std::to_string(id);
  const std::string assignment =
      R"({"port_id": )" + std::to_string(id) + R"(, "server_identifier": "main"})";
  // One row is one endpoint, tried as a seller, without a session, as the main admin without a
  // token, and then through its twin with bad keys.
  struct Rule {
    const char* method;
    std::string path;
    const char* twin;  // nullptr: none
    const char* twin_refusal;
    std::string body;
  };
  // The two reading twins refuse with this longer text; the two changing ones say just "Permission
  // denied".
  const char* listing = "Permission denied: Main admin API key required.";
  const Rule rules[] = {
      {"GET", "/api/v1/servers_for_ports", "/api/v1/public/servers_for_ports", listing, ""},
      {"GET", "/api/v1/ports", "/api/v1/public/ports", listing, ""},
      {"POST", "/api/v1/ports", "/api/v1/public/ports", "Permission denied",
       R"({"public_port": 1195, "protocol": "udp", "server_ids": ["main"]})"},
      {"DELETE", "/api/v1/ports/assignment", "/api/v1/public/ports/assignment", "Permission denied",
       assignment},
      {"DELETE", whole, nullptr, nullptr, ""},
  };
  for (const Rule& rule : rules) {
    SCOPED_TRACE(std::string(rule.method) + " " + rule.path);
    // Rows without a body are sent without a content type as well, in the same way as with_key
    // does it.
    std::string type = rule.body.empty() ? "" : kJson;
    RouteReply seller_reply = send(rule.method, rule.path, seller(shop), rule.body, type);
    EXPECT_EQ(seller_reply.status, 302);
    EXPECT_EQ(seller_reply.location, "/login");
    // The refusal is a redirect for a browser, so there is no JSON to parse; the reason travels in
    // the session flash checked next.
    EXPECT_TRUE(seller_reply.json.is_null());
    EXPECT_EQ(seller_reply.session["_flashes"],
              AnyOrder::parse(R"([["error", "You do not have permission to access this page."]])"));
    // The CSRF check runs before the login check and covers changing methods. Without a session, a
    // GET therefore reaches the login redirect (302), while a POST or DELETE stops at 403.
    const bool changes = std::string(rule.method) != "GET";
    RouteReply nobody = send(rule.method, rule.path, nullptr, rule.body, type);
    EXPECT_EQ(nobody.status, changes ? 403 : 302);
    if (changes) {
      // The final false leaves out the token: even the main admin's own session cannot make a
      // change without it.
      RouteReply no_token = send(rule.method, rule.path, admin(), rule.body, type, false);
      EXPECT_EQ(no_token.status, 403);
      EXPECT_EQ(no_token.json["message"],
                "CSRF token missing or invalid. Please refresh the page.");
    }
    // Deleting a whole instance has no API-key twin, so its row ends here.
    if (!rule.twin) continue;
    // A sub-admin key is refused before the body is read (an empty one included).
    RouteReply by_seller = with_key(rule.method, rule.twin, shop_key, "");
    EXPECT_EQ(by_seller.status, 403);
    EXPECT_EQ(by_seller.json, AnyOrder({{"success", false}, {"message", rule.twin_refusal}}));
    // An unknown key is refused by the key guard; without a key a changing request meets the
    // CSRF refusal first.
    RouteReply wrong = with_key(rule.method, rule.twin, "wrong", rule.body);
    RouteReply keyless = with_key(rule.method, rule.twin, "", rule.body);
    EXPECT_EQ(wrong.json["message"], "Invalid or inactive API key");
    // A keyless GET passes the CSRF check and gets as far as the key guard, hence 401 and not 403.
    EXPECT_EQ(keyless.status, changes ? 403 : 401);
  }
  // Checked once after the loop: none of the refused requests added, removed or ran anything.
  EXPECT_EQ(instances().size(), 1u);
  EXPECT_THAT(servers_of(id), ElementsAre("main"));
  EXPECT_TRUE(standins_->calls().empty());
}

// The nodes' display order is the reverse of their names, so the two sort rules give different
// lists: beta (1) before alpha (2) in the session view, alpha before beta in the twin. The main
// server leads both.
TEST_P(PortInstancesTest, ServerListsOrderNodesByDisplayOrderOrName) {
  // With no nodes stored, the main server is still offered.
  EXPECT_EQ(call("GET", "/api/v1/servers_for_ports", admin()).json,
            AnyOrder::parse(R"({"success": true, "servers": [{"id": "main",
                                 "name": "Main Server"}]})"));
  int64_t alpha = node("alpha", 2);
  int64_t beta = node("beta", 1);
  const std::string a = "node_" + std::to_string(alpha), b = "node_" + std::to_string(beta);
  // A braced list of string-keyed pairs becomes a JSON object, while a list of such objects
  // becomes an array. Comparing AnyOrder values ignores the order of keys in an object but not the
  // order of an array, which is what this test relies on.
  AnyOrder main = {{"id", "main"}, {"name", "Main Server"}};
  AnyOrder alpha_entry = {{"id", a}, {"name", "Node: alpha"}};
  AnyOrder beta_entry = {{"id", b}, {"name", "Node: beta"}};
  EXPECT_EQ(call("GET", "/api/v1/servers_for_ports", admin()).json,
            AnyOrder({{"success", true}, {"servers", {main, beta_entry, alpha_entry}}}));
  EXPECT_EQ(with_key("GET", "/api/v1/public/servers_for_ports", kMainKey).json,
            AnyOrder({{"success", true}, {"servers", {main, alpha_entry, beta_entry}}}));
}

// Builds the session view's full answer first, then derives the twin's from it by erasing fields,
// so what remains must agree in both. The table is dropped last, because no listing works after
// that.
TEST_P(PortInstancesTest, PortListingsOfSessionAndTwin) {
  // The listing still shows port 1194 for the main server, a fallback when the file names no port;
  // the protocol does come from the file.
  root().write("/etc/openvpn/server/server.conf", "proto tcp\n");  // no port line
  // The name holds a quote and a backslash. In the safe name the quote gets a backslash before it
  // and the existing backslash stays single. Display order 1 puts this node after beta, although
  // it was stored first.
  int64_t quoted = node("o'hara\\x", 1);
  int64_t beta = node("beta", 0);
  const std::string q = "node_" + std::to_string(quoted), b = "node_" + std::to_string(beta);
  // Two assignments give two entries in custom_ports, with the same port_id and label but
  // different servers.
  int64_t both = instance(1195, "udp", {"main", q}, "Office");
  // No node has this id, so the entry shows the bare identifier as the server's name. The instance
  // is also set inactive below and is listed all the same: the flag does not filter the listing.
  int64_t orphan = instance(1196, "tcp", {"node_9999"});
  instance(1197, "udp", {});  // assigned nowhere: not listed
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE port_protocol SET is_active = :f WHERE id = :i",
                {{"f", false}, {"i", orphan}});
  }));

  AnyOrder session = call("GET", "/api/v1/ports", admin()).json;
  // The database hands out the ids, so B, Q and the zero ids of nodes and ports are overwritten
  // below before the comparison. The main server's node_id really is 0. Default ports carry
  // public_port as text, custom ones as a number.
  AnyOrder expected = AnyOrder::parse(R"({"success": true, "default_ports": [
      {"is_default": true, "name": "Main Server", "public_port": "1194", "protocol": "tcp",
       "server_identifier": "main", "node_id": 0, "safe_node_name": "Main Server",
       "display_name": null},
      {"is_default": true, "name": "Node: beta", "public_port": "1300", "protocol": "tcp",
       "server_identifier": "B", "node_id": 0, "safe_node_name": "beta", "display_name": null},
      {"is_default": true, "name": "Node: o'hara\\x", "public_port": "1300", "protocol": "tcp",
       "server_identifier": "Q", "node_id": 0, "safe_node_name": "o\\'hara\\x",
       "display_name": null}],
    "custom_ports": [
      {"port_id": 0, "server_identifier": "main", "public_port": 1195, "protocol": "udp",
       "server_name": "Main Server", "safe_server_name": "Main Server", "display_name": "Office"},
      {"port_id": 0, "server_identifier": "Q", "public_port": 1195, "protocol": "udp",
       "server_name": "Node: o'hara\\x", "safe_server_name": "Node: o\\'hara\\x",
       "display_name": "Office"},
      {"port_id": 0, "server_identifier": "node_9999", "public_port": 1196, "protocol": "tcp",
       "server_name": "node_9999", "safe_server_name": "node_9999", "display_name": null}]})");
  // Index 1 is beta and index 2 the quoted name, following their display orders 0 and 1.
  expected["default_ports"][1]["server_identifier"] = b;
  expected["default_ports"][1]["node_id"] = beta;
  expected["default_ports"][2]["server_identifier"] = q;
  expected["default_ports"][2]["node_id"] = quoted;
  expected["custom_ports"][0]["port_id"] = both;
  expected["custom_ports"][1]["port_id"] = both;
  expected["custom_ports"][1]["server_identifier"] = q;
  expected["custom_ports"][2]["port_id"] = orphan;
  EXPECT_EQ(session, expected);

  // The twin: the reduced fields, the settings not read.
  root().write("/root/settings.json",
               R"({"api_keys": [{"key": "main-key", "is_active": true}],
                   "main_openvpn_display_name": "Tehran"})");
  // The rewritten settings keep the main key, without which this call would be refused. The new
  // display name must leave the twin's answer unchanged, its "name" of the main server included.
  AnyOrder twin = with_key("GET", "/api/v1/public/ports", kMainKey).json;
  for (AnyOrder& entry : expected["default_ports"]) {
    for (const char* key : {"server_identifier", "node_id", "safe_node_name", "display_name"}) {
      entry.erase(key);
    }
  }
  // Custom entries keep port_id and server_identifier in the twin, whereas default entries lose
  // their identifier.
  for (AnyOrder& entry : expected["custom_ports"]) {
    entry.erase("safe_server_name");
    entry.erase("display_name");
  }
  EXPECT_EQ(twin, expected);
  // The same field was null in the first listing, so the session view picks up changed settings
  // without a restart.
  EXPECT_EQ(call("GET", "/api/v1/ports", admin()).json["default_ports"][0]["display_name"],
            "Tehran");

  // Failures: the session view lets them through, the twin answers JSON and logs.
  ASSERT_TRUE(accepted(
      [](db::UnitOfWork& uow) { db::execute(uow, "DROP TABLE port_server_association"); }));
  // With the association table gone the query fails. The page's caller gets the application's
  // general 500 reply.
  RouteReply broken = call("GET", "/api/v1/ports", admin());
  EXPECT_EQ(broken.status, 500);
  EXPECT_EQ(broken.json["message"], "Internal Server Error");
  RouteReply failed = with_key("GET", "/api/v1/public/ports", kMainKey);
  EXPECT_EQ(failed.status, 500);
  // The twin's caller is told nothing of the database error; the log line checked next is where to
  // look for it.
  EXPECT_EQ(failed.json,
            AnyOrder({{"success", false}, {"message", "An internal error occurred."}}));
  EXPECT_THAT(panel_log(), HasSubstr("API Error in get_ports_protocols_api: "));
}

// One instance is added to over several requests. It is found again by port and lower-case
// protocol, and setup runs just for servers that are not assigned yet.
TEST_P(PortInstancesTest, AddingSetsUpEachNewServerOnce) {
  int64_t edge = node("edge", 0, "127.0.195.2");
  const std::string e = "node_" + std::to_string(edge);
  // Needs tidying throughout: the port is text, the protocol upper case, the label padded with
  // blanks, "main" is given twice and the last node does not exist.
  const std::string body = R"({"public_port": "1195", "protocol": "UDP", "display_name": " Office ",
                               "server_ids": ["main", "main", ")" +
                           e + R"(", "node_9999"]})";
  RouteReply added = json_call("POST", "/api/v1/ports", body);
  EXPECT_EQ(added.status, 200);
  // The message puts the protocol in upper case, whatever case is stored.
  EXPECT_EQ(added.json,
            AnyOrder({{"success", true},
                      {"message", "Instance 1195/UDP configured on selected servers."}}));
  std::vector<core::PortProtocol> rows = instances();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].public_port, 1195);
  EXPECT_EQ(rows[0].protocol, "udp");  // stored in lower case
  EXPECT_EQ(rows[0].management_port, 11195);
  EXPECT_EQ(rows[0].display_name, "Office");
  // A node_<id> naming no node is skipped: no row, no server touched.
  EXPECT_THAT(servers_of(rows[0].id), ElementsAre("main", e));
  EXPECT_THAT(panel_log(), HasSubstr("node_9999 names no node; skipped."));
  // One enable and one start, although "main" was listed twice.
  EXPECT_THAT(systemctl_lines(),
              ElementsAre("systemctl enable openvpn-server@server-1195-udp.service",
                          "systemctl start openvpn-server@server-1195-udp.service"));
  EXPECT_TRUE(root().exists("/etc/openvpn/server/server-1195-udp.conf"));
  std::vector<std::string> remote = ssh_commands();
  // Setting up a node takes three commands. The configuration is written first and the start comes
  // last, since the unit needs its file before it can run.
  ASSERT_EQ(remote.size(), 3u);
  EXPECT_THAT(remote[0], HasSubstr(" > /etc/openvpn/server/server-1195-udp.conf"));
  EXPECT_EQ(remote[2], "systemctl start openvpn-server@server-1195-udp.service");
  // The second to last argument is the SSH target, which shows that the commands went to this
  // node's own address.
  EXPECT_EQ(standins_->calls("sshpass")[0].argv[standins_->calls("sshpass")[0].argv.size() - 2],
            "root@127.0.195.2");

  // Again, in another letter case and without a label: the same instance, nothing set up, the
  // label kept. The twin adds one more server and answers 201.
  standins_->clear_calls();
  EXPECT_EQ(json_call("POST", "/api/v1/ports",
                      R"({"public_port": 1195, "protocol": "udp", "display_name": "  ",
                          "server_ids": ["main"]})")
                .json["message"],
            "Instance 1195/UDP configured on selected servers.");
  // Created after the calls were cleared, so the remote commands counted below can only belong to
  // this node.
  int64_t other = node("other", 0, "127.0.195.3");
  RouteReply twin = with_key(
      "POST", "/api/v1/public/ports", kMainKey,
      R"({"public_port": 1195, "protocol": "Udp", "display_name": "ignored", "server_ids": ["node_)" +
          std::to_string(other) + R"("]})");
  EXPECT_EQ(twin.status, 201);
  // The twin has its own wording and leaves display_name alone: "ignored" must not replace
  // "Office".
  EXPECT_EQ(twin.json,
            AnyOrder({{"success", true}, {"message", "Port configured on selected servers."}}));
  rows = instances();
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].display_name, "Office");
  EXPECT_EQ(servers_of(rows[0].id).size(), 3u);
  // "main" was already assigned, so asking for it again ran nothing on the main server.
  EXPECT_TRUE(systemctl_lines().empty());
  // Three commands are one node's setup: edge, already assigned, was not set up again.
  EXPECT_EQ(ssh_commands().size(), 3u);

  // A new label from the page replaces the stored one.
  json_call(
      "POST", "/api/v1/ports",
      R"({"public_port": 1195, "protocol": "udp", "display_name": "HQ", "server_ids": ["main"]})");
  // A label is updated even when the request brings no new server.
  EXPECT_EQ(instances()[0].display_name, "HQ");
}

TEST_P(PortInstancesTest, AddingRefusesBadInput) {
  struct Case {
    const char* body;
    const char* panel;  // the page's message; the twin's follows from it
  };
  // The twin's expected text is chosen further down by comparing pointers, so the rows of the
  // table must use these two variables and not a literal with the same words.
  const char* missing = "Port, protocol, and at least one server are required.";
  const char* invalid = "Invalid port number.";
  // Absent or zero ports, protocols other than UDP and TCP, and server lists that are empty or no
  // list count as missing. A port that is given but is no whole number counts as invalid; the text
  // "1195.0" is among these, although a JSON number with a fraction is accepted and cut.
  const Case cases[] = {
      {R"({"protocol": "udp", "server_ids": ["main"]})", missing},
      {R"({"public_port": 0, "protocol": "udp", "server_ids": ["main"]})", missing},
      {R"({"public_port": 1195, "protocol": "sctp", "server_ids": ["main"]})", missing},
      {R"({"public_port": 1195, "protocol": 6, "server_ids": ["main"]})", missing},
      {R"({"public_port": 1195, "protocol": "udp", "server_ids": []})", missing},
      {R"({"public_port": 1195, "protocol": "udp", "server_ids": "main"})", missing},
      {R"({"public_port": 1195, "protocol": "udp"})", missing},
      {R"({"public_port": "11a", "protocol": "udp", "server_ids": ["main"]})", invalid},
      {R"({"public_port": "1195.0", "protocol": "udp", "server_ids": ["main"]})", invalid},
      {R"({"public_port": [1195], "protocol": "udp", "server_ids": ["main"]})", invalid},
      {R"({"public_port": true, "protocol": "udp", "server_ids": ["main"]})", invalid},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    RouteReply page = json_call("POST", "/api/v1/ports", c.body);
    EXPECT_EQ(page.status, 400);
    EXPECT_EQ(page.json, AnyOrder({{"success", false}, {"message", c.panel}}));
    RouteReply twin = with_key("POST", "/api/v1/public/ports", kMainKey, c.body);
    EXPECT_EQ(twin.status, 400);
    // Both texts of the page have a shorter counterpart in the twin.
    EXPECT_EQ(twin.json["message"], c.panel == missing ? "Missing info." : "Invalid port.");
  }
  // A body not declared JSON, or that does not parse: the layer's own replies.
  EXPECT_EQ(send("POST", "/api/v1/ports", admin(), "port=1", "text/plain").status, 415);
  EXPECT_EQ(json_call("POST", "/api/v1/ports", "{").status, 400);
  // A body that is no object and fields of the wrong type: the client's error, named.
  struct Mistyped {
    const char* path;
    const char* body;
    const char* message;
  };
  const char* not_object = "the body must be a JSON object";
  const char* ids = "server_ids must be a list of server ids (main or node_<id>)";
  // These messages are the same for page and twin, so a row names its path and is not tried on
  // both.
  const Mistyped mistyped[] = {
      {"/api/v1/ports", "[1]", not_object},
      {"/api/v1/public/ports", "[1]", not_object},
      {"/api/v1/public/ports", R"([{"public_port": 1195, "protocol": "udp"}])", not_object},
      {"/api/v1/ports",
       R"({"public_port": 1195, "protocol": "udp", "display_name": null, "server_ids": ["main"]})",
       "display_name must be text"},
      {"/api/v1/public/ports", R"({"public_port": 1195, "protocol": "udp", "server_ids": [7]})",
       ids},
      {"/api/v1/ports", R"({"public_port": 1195, "protocol": "udp", "server_ids": ["node_x"]})",
       ids},
  };
  for (const Mistyped& m : mistyped) {
    SCOPED_TRACE(std::string(m.path) + " " + m.body);
    // The path decides how to sign in: the public twins take the API key, the pages the admin's
    // session with its token.
    RouteReply reply = std::string(m.path).starts_with("/api/v1/public/")
                           ? with_key("POST", m.path, kMainKey, m.body)
                           : json_call("POST", m.path, m.body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json, AnyOrder({{"success", false}, {"message", m.message}}));
  }
  // Has to stand before the fractional port below, which is accepted and stores an instance.
  EXPECT_TRUE(instances().empty());
  EXPECT_TRUE(standins_->calls().empty());

  // A fractional number is cut; the message shows the port as sent.
  EXPECT_EQ(json_call("POST", "/api/v1/ports",
                      R"({"public_port": 1194.9, "protocol": "tcp", "server_ids": ["node_9999"]})")
                .json["message"],
            "Instance 1194.9/TCP configured on selected servers.");
  // The ports by their column's rule: a public port below 1, and one whose management port (its
  // public port and 10000 for UDP) is past 65535, are refused and nothing is stored.
  for (const auto& [body, message] : std::vector<std::pair<std::string, std::string>>{
           {R"({"public_port": " -5 ", "protocol": "udp", "server_ids": ["main"]})",
            "public_port must be a port from 1 to 65535 (-5)"},
           {R"({"public_port": 60000, "protocol": "udp", "server_ids": ["main"]})",
            "management_port must be a port from 1 to 65535 (70000)"}}) {
    // Both ports read as whole numbers, " -5 " after its blanks are trimmed, so they get past
    // "Invalid port number." and fail at the range check. For the second, 60000 + 10000 = 70000.
    SCOPED_TRACE(body);
    RouteReply refused = json_call("POST", "/api/v1/ports", body);
    EXPECT_EQ(refused.status, 400);
    EXPECT_EQ(refused.json["message"], message);
  }
  std::vector<core::PortProtocol> rows = instances();
  // The one row comes from the fractional port: 1194.9 is cut to 1194, and 1194 + 20000 = 21194.
  // It was stored even though its only server was skipped.
  ASSERT_EQ(rows.size(), 1u);
  EXPECT_EQ(rows[0].public_port, 1194);
  EXPECT_EQ(rows[0].management_port, 21194);
}

TEST_P(PortInstancesTest, AddingFailuresStoreNoAssignments) {
  // The management port is unique: 21195/udp meets 11195/tcp on 31195.
  instance(11195, "tcp", {});
  // Port and protocol both differ from the seeded instance, so no existing one is found to reuse
  // and the insert itself fails on the unique management port.
  RouteReply clash =
      json_call("POST", "/api/v1/ports",
                R"({"public_port": 21195, "protocol": "udp", "server_ids": ["main"]})");
  EXPECT_EQ(clash.status, 500);
  EXPECT_EQ(clash.json["success"], false);
  EXPECT_THAT(clash.json["message"].get<std::string>(), HasSubstr("An internal error occurred: "));
  RouteReply twin_clash =
      with_key("POST", "/api/v1/public/ports", kMainKey,
               R"({"public_port": 21195, "protocol": "udp", "server_ids": ["main"]})");
  EXPECT_EQ(twin_clash.status, 500);
  // Page and twin both answer 500, but the leading phrase belongs to the page alone.
  EXPECT_THAT(twin_clash.json["message"].get<std::string>(),
              ::testing::Not(HasSubstr("An internal error occurred")));
  EXPECT_EQ(instances().size(), 1u);
  // No command ran, so the instance row has to be stored before any server is set up.
  EXPECT_TRUE(standins_->calls().empty());

  // A port that does not fit the integer column: no port by the column's rule.
  EXPECT_EQ(json_call("POST", "/api/v1/ports",
                      R"({"public_port": 9999999999, "protocol": "udp", "server_ids": ["main"]})")
                .status,
            400);

  // A bad identifier after a good one is the client's error: refused before any server is
  // set up or any instance stored.
  const std::string ids = "server_ids must be a list of server ids (main or node_<id>)";
  for (const char* path : {"/api/v1/ports", "/api/v1/public/ports"}) {
    SCOPED_TRACE(path);
    // "main" comes first and is valid, so handling the list one server at a time would already
    // have set it up before meeting "node_abc".
    const char* body =
        R"({"public_port": 1196, "protocol": "tcp", "server_ids": ["main", "node_abc"]})";
    RouteReply bad = std::string(path).starts_with("/api/v1/public/")
                         ? with_key("POST", path, kMainKey, body)
                         : json_call("POST", path, body);
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json, AnyOrder({{"success", false}, {"message", ids}}));
  }
  EXPECT_EQ(instances().size(), 1u);
  // The main server was not touched, which shows that the whole list is checked before work
  // starts.
  EXPECT_TRUE(systemctl_lines().empty());
}

// Takes three assignments off one by one: a node that is gone, the main server, then the live
// node. The instance row must outlast the first two and go with the last.
TEST_P(PortInstancesTest, RemovingOneAssignment) {
  int64_t edge = node("edge", 0, "127.0.195.4");
  const std::string e = "node_" + std::to_string(edge);
  int64_t id = instance(1195, "udp", {"main", e, "node_9999"});
  const std::string key = std::to_string(id);
  // Builds a request for the seeded instance; only the server identifier varies.
  auto body = [&](const std::string& server) {
    return R"({"port_id": )" + key + R"(, "server_identifier": ")" + server + R"("})";
  };
  // Two statuses are kept because page and twin differ in one case: for an unknown instance the
  // page answers 200 with success false, the twin 404.
  struct Refusal {
    std::string body;
    int page_status, twin_status;
    const char* message;
  };
  // A port_id of 0 and an empty identifier count as missing, not as wrong values. "node_abc" is
  // text but not a valid node identifier, so it gets the same message as the number 5.
  const Refusal refusals[] = {
      {R"({"port_id": 0, "server_identifier": "main"})", 400, 400, "Missing info."},
      {R"({"server_identifier": "main"})", 400, 400, "Missing info."},
      {R"({"port_id": 1, "server_identifier": ""})", 400, 400, "Missing info."},
      {R"({"port_id": 123456, "server_identifier": "main"})", 200, 404, "Port instance not found."},
      {body("node_abc"), 400, 400, "server_identifier must be a server id (main or node_<id>)"},
      {R"({"port_id": "one", "server_identifier": "main"})", 400, 400,
       "port_id must be a whole number"},
      {R"({"port_id": 1, "server_identifier": 5})", 400, 400,
       "server_identifier must be a server id (main or node_<id>)"},
  };
  for (const Refusal& r : refusals) {
    SCOPED_TRACE(r.body);
    RouteReply page = json_call("DELETE", "/api/v1/ports/assignment", r.body);
    EXPECT_EQ(page.status, r.page_status);
    EXPECT_EQ(page.json, AnyOrder({{"success", false}, {"message", r.message}}));
    RouteReply twin = with_key("DELETE", "/api/v1/public/ports/assignment", kMainKey, r.body);
    EXPECT_EQ(twin.status, r.twin_status);
    EXPECT_EQ(twin.json, AnyOrder({{"success", false}, {"message", r.message}}));
  }
  // None of the refusals removed an assignment, including the one that named this very instance
  // with "node_abc".
  EXPECT_EQ(servers_of(id).size(), 3u);
  EXPECT_TRUE(standins_->calls().empty());

  // A node that is gone: no server touched, its row deleted.
  AnyOrder done = {{"success", true}, {"message", "Port assignment deleted successfully."}};
  EXPECT_EQ(json_call("DELETE", "/api/v1/ports/assignment", body("node_9999")).json, done);
  EXPECT_TRUE(standins_->calls().empty());
  // The main server: removed there, the instance stays for the node.
  EXPECT_EQ(json_call("DELETE", "/api/v1/ports/assignment", body("main")).json, done);
  // The unit is stopped first and then disabled, so it neither keeps running nor comes back at
  // boot.
  EXPECT_THAT(systemctl_lines(),
              ElementsAre("systemctl stop openvpn-server@server-1195-udp.service",
                          "systemctl disable openvpn-server@server-1195-udp.service"));
  EXPECT_THAT(servers_of(id), ElementsAre(e));
  ASSERT_EQ(instances().size(), 1u);
  // The last one, through the twin, over SSH: the instance goes with it.
  RouteReply last = with_key("DELETE", "/api/v1/public/ports/assignment", kMainKey, body(e));
  EXPECT_EQ(last.status, 200);
  EXPECT_EQ(last.json, done);
  // Stops the unit, looks for a process still using this configuration, disables the unit and
  // deletes the file. The brackets in '[o]penvpn' keep grep from matching its own command line;
  // awk then prints the process id column.
  EXPECT_THAT(
      ssh_commands(),
      ElementsAre("systemctl stop openvpn-server@server-1195-udp.service",
                  "ps aux | grep '[o]penvpn --config server-1195-udp.conf' | awk '{print $2}'",
                  "systemctl disable openvpn-server@server-1195-udp.service",
                  "rm -f /etc/openvpn/server/server-1195-udp.conf"));
  EXPECT_TRUE(instances().empty());

  // An identifier that is no server, on an instance without assignments: nothing touched,
  // the instance row deleted.
  standins_->clear_calls();
  int64_t bare = instance(1197, "udp", {});
  // "Main" is not "main", but without a node_ prefix it is not refused either: it simply matches
  // no assignment. As the instance then has no assignments left, its row is deleted.
  EXPECT_EQ(
      json_call("DELETE", "/api/v1/ports/assignment",
                R"({"port_id": )" + std::to_string(bare) + R"(, "server_identifier": "Main"})")
          .json,
      done);
  EXPECT_TRUE(instances().empty());
  EXPECT_TRUE(standins_->calls().empty());
}

TEST_P(PortInstancesTest, RemovingAWholeInstance) {
  // Id 0 stands for the main server itself and is refused with 403; other ids without an instance,
  // -1 included, are reported as not found.
  RouteReply main_instance = json_call("DELETE", "/api/v1/ports/0", "");
  EXPECT_EQ(main_instance.status, 403);
  EXPECT_EQ(
      main_instance.json,
      AnyOrder({{"success", false}, {"message", "The main server instance cannot be deleted."}}));
  EXPECT_EQ(json_call("DELETE", "/api/v1/ports/4242", "").json,
            AnyOrder({{"success", false}, {"message", "Instance not found."}}));
  EXPECT_EQ(json_call("DELETE", "/api/v1/ports/-1", "").status, 404);

  int64_t edge = node("edge", 0, "127.0.195.5");
  // "main" is assigned last on purpose of the order check below: the route must begin with the
  // main server whatever the order of assignment.
  int64_t id = instance(1198, "tcp", {"node_9999", "node_" + std::to_string(edge), "main"});
  standins_->reply("sshpass", {.status = 255, .err = "Connection refused"});  // offline node
  RouteReply removed = json_call("DELETE", "/api/v1/ports/" + std::to_string(id), "");
  EXPECT_EQ(removed.status, 200);
  // The node answered with failures, yet the removal is reported as done: an offline node does not
  // keep an instance from being deleted.
  EXPECT_EQ(removed.json, AnyOrder({{"success", true},
                                    {"message", "Instance removed from all assigned servers."}}));
  // The main server first, then the node; the missing node gets nothing.
  std::vector<std::string> order;
  // Other recorded programs, such as ps, are left out, so the first and last entries tell which
  // server was handled when.
  for (const tarvo::testing::Call& call : standins_->calls()) {
    if (call.name() == "systemctl" || call.name() == "sshpass") order.push_back(call.name());
  }
  ASSERT_FALSE(order.empty());
  EXPECT_EQ(order.front(), "systemctl");
  EXPECT_EQ(order.back(), "sshpass");
  // The same four commands as for a single removal: a failed one does not stop those after it.
  EXPECT_EQ(ssh_commands().size(), 4u);
  EXPECT_TRUE(instances().empty());
  EXPECT_TRUE(servers_of(id).empty());

  // A bad node identifier fails before any server is touched; nothing changes.
  standins_->clear_calls();
  // Seeded directly, because the adding route would refuse "node_x".
  int64_t bad = instance(1199, "udp", {"main", "node_x"});
  RouteReply failed = json_call("DELETE", "/api/v1/ports/" + std::to_string(bad), "");
  // The failure comes with status 200, so a caller has to look at "success" and not at the status.
  EXPECT_EQ(failed.status, 200);
  EXPECT_EQ(failed.json, AnyOrder({{"success", false},
                                   {"message", "invalid literal for int() with base 10: 'x'"}}));
  // Both assignments remain, that of "main" included, although it is valid and was given first.
  EXPECT_EQ(servers_of(bad).size(), 2u);
  EXPECT_TRUE(standins_->calls().empty());
}

// Runs the tests above once per database engine. GoogleTest runs no TEST_P of a suite that is
// never instantiated, so this line is what makes them run.
TARVO_ON_BOTH_ENGINES(PortInstancesTest);

}  // namespace
}  // namespace tarvo::app
