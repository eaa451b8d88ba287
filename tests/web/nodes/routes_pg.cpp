// The node page's routes through the web application on both engines, over loopback, with the
// main admin's signed session: the guard, the node list and node read, the deletion request with
// its job key, the traffic reset with node_traffic.json afterwards, and the node form's refusals
// that come before any row is written (the SSH test itself is in node_add_host_pg.cpp). Addresses
// of 127.0.207.x (x + 100 on PostgreSQL) have nothing listening on port 22.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "core/model/servers.hpp"
#include "core/traffic_state.hpp"
#include "node_route_fixture.hpp"
#include "support/output.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using testing::Fields;
using testing::RouteReply;

// Sends each request through the web application and checks the answer together with what it left
// in the rows, the job queue and the saved traffic totals. The totals exist twice, in the memory
// of the process and in a file under the temporary root: a test writes the file first, and the
// next load brings it into the emptied memory. Deletions go on in the queue after the answer, so
// tests wait for the queue or the row, and the fixture lets the queue run dry before it empties
// the totals again.
class NodeRoutesTest : public testing::NodeRouteTest {
 protected:
  // The real sshpass: the form's login test meets closed ports.
  std::vector<std::string> tools() override {
    std::vector<std::string> names = tools_with_real_sshpass();
    names.push_back("x");  // what ssh would run as "-oProxyCommand=x"
    return names;
  }
  void before_start() override {
    // The totals in memory outlive a test. Emptying them also matters for the tests that write the
    // file, because the file is loaded when memory holds nothing.
    core::with_node_traffic_state([](Json& totals) { totals = Json::object(); });
  }
  void before_stop() override {
    // Both lists have to be empty, since a job leaves the pending ones when it starts. This comes
    // before the totals are emptied, so that a late deletion cannot touch them afterwards.
    EXPECT_TRUE(tarvo::testing::eventually(
        [&] { return web_->jobs().pending().empty() && web_->jobs().inflight().empty(); },
        std::chrono::seconds(60)));
    core::with_node_traffic_state([](Json& totals) { totals = Json::object(); });
  }

  std::string at(int n) const {
    return "127.0.207." + std::to_string(n + (engine() == db::Engine::postgres ? 100 : 0));
  }
  // Counts the rows whatever their status, nodes being deleted included.
  int64_t node_count() {
    db::UnitOfWork uow(database());
    return core::nodes().count(uow);
  }
  // Compared with the whole answer, so a further field in a refusal fails the test too.
  static json refused(const std::string& message) {
    return {{"success", false}, {"message", message}};
  }
  // Reads what was saved, not the totals in memory.
  Json traffic_file() { return pyjson::loads(root().read(core::NODE_TRAFFIC_STATE_FILE)); }
};

TEST_P(NodeRoutesTest, OnlyTheMainAdminGetsIn) {
  const int64_t id = node("edge", at(1));
  const int64_t shop = sub_admin("shop");
  const std::string n = std::to_string(id);
  struct Route {
    const char* method;
    std::string path;
  };
  // The routes that read are guarded like those that write: node addresses and settings are not
  // for sub-admins either.
  const Route routes[] = {{"POST", "/add_node"},
                          {"GET", "/get_nodes"},
                          {"GET", "/get_node/" + n},
                          {"POST", "/update_node/" + n},
                          {"POST", "/delete_node/" + n},
                          {"DELETE", "/delete_node/" + n},
                          {"POST", "/reset_node_traffic/" + n}};
  for (const Route& route : routes) {
    SCOPED_TRACE(std::string(route.method) + " " + route.path);
    // The form field goes along with each route, so an update that slipped past the guard would
    // rename the node, which the check of the name after the loop would show.
    RouteReply reply = call(route.method, route.path, seller(shop), {{"name", "x"}});
    EXPECT_EQ(reply.status, 302);
    EXPECT_TRUE(reply.location.ends_with("/login")) << reply.location;
    EXPECT_EQ(reply.session["_flashes"],
              json::parse(R"([["error", "You do not have permission to access this page."]])"));
    // Without a session a GET meets the guard, a changing request the CSRF refusal first.
    EXPECT_EQ(call(route.method, route.path, nullptr, {{"name", "x"}}).status, 302);
  }
  EXPECT_EQ(stored(id)->status, "online");
  EXPECT_EQ(stored(id)->name, "edge");
  std::error_code ec;
  // The reset would have written this file, so its absence shows that the reset did not run. The
  // error_code form keeps a failing lookup from throwing.
  EXPECT_FALSE(std::filesystem::exists(root().path(core::NODE_TRAFFIC_STATE_FILE), ec));
}

TEST_P(NodeRoutesTest, ListLeavesOutNodesBeingDeletedAndShowsTheTotals) {
  // With no nodes the list is an empty array, not null and not left out.
  EXPECT_EQ(call("GET", "/get_nodes", admin()).json,
            json({{"success", true}, {"nodes", json::array()}}));
  // Stored first but with display order 5, so it has to come second. The empty wg_ip, the missing
  // check time and the missing secret each bring out a fallback of the list.
  const int64_t last = node("last", at(1), [](core::Node& n) {
    n.agent_secret.reset();
    n.display_order = 5;
    n.wg_ip = "";
    n.last_checked.reset();
  });
  // Stored second with display order 1, so it leads the list. Its fields are all filled in, to be
  // compared as one whole entry.
  const int64_t first = node("first", at(2), [](core::Node& n) {
    n.display_order = 1;
    n.wg_ip = "10.8.0.2";
    n.wg1_port = 51830;
    n.openvpn_port = "443";
    n.protocol = "tcp";
    n.communication_method = "direct_tcp";
    n.last_checked = timeutil::DateTime{2024, 3, 9, 4, 5, 7, 120};
    n.agent_secret = std::string(64, 'f');
  });
  const int64_t leaving = node("leaving", at(3), [](core::Node& n) { n.status = "deleting"; });
  // A row without a status is left out like one being deleted, while "stopping_svc" below is still
  // listed: five rows give three entries, in the display order 1, 5, 9.
  node("no status", at(4), [](core::Node& n) { n.status.reset(); });
  node("stopping", at(5), [](core::Node& n) {
    n.status = "stopping_svc";
    n.display_order = 9;
  });
  // The state is empty in memory: the file's totals are loaded.
  root().write(core::NODE_TRAFFIC_STATE_FILE,
               "{\"node_" + std::to_string(first) +
                   "\": {\"total_rx\": 5000000000, \"total_tx\": 7}," + " \"node_" +
                   std::to_string(last) + "\": {\"total_rx\": 12}}");

  RouteReply reply = call("GET", "/get_nodes", admin());
  ASSERT_EQ(reply.status, 200) << reply.body;
  const json& nodes = reply.json["nodes"];
  ASSERT_EQ(nodes.size(), 3u) << reply.body;
  // The total is received plus sent, 5000000000 + 7 = 5000000007, which does not fit in 32 bits.
  // The check time is cut to whole seconds, and public_ip repeats the node's address.
  EXPECT_EQ(nodes[0], json({{"id", first},
                            {"name", "first"},
                            {"ip_address", at(2)},
                            {"wg_ip", "10.8.0.2"},
                            {"public_ip", at(2)},
                            {"openvpn_port", "443"},
                            {"wg1_port", 51830},
                            {"protocol", "tcp"},
                            {"status", "online"},
                            {"last_checked", "2024-03-09 04:05:07"},
                            {"communication_method", "direct_tcp"},
                            {"total_traffic", 5000000007},
                            {"agent_signed", true}}));
  EXPECT_EQ(nodes[1]["id"], last);
  EXPECT_EQ(nodes[1]["wg_ip"], "Not Configured");
  EXPECT_EQ(nodes[1]["wg1_port"], nullptr);
  EXPECT_EQ(nodes[1]["last_checked"], "Never");
  // The file has no total_tx for this node; the missing half counts as 0, so 12 + 0 = 12.
  EXPECT_EQ(nodes[1]["total_traffic"], 12);
  // A node set up before secrets existed: its agent still speaks the unsigned protocol.
  EXPECT_EQ(nodes[1]["agent_signed"], false);
  EXPECT_EQ(nodes[2]["name"], "stopping");
  // This node has no entry in the file at all, which also gives 0.
  EXPECT_EQ(nodes[2]["total_traffic"], 0);
  // The raw body is searched rather than single fields, so the password or the secret would be
  // found under whatever name it appeared.
  EXPECT_EQ(reply.body.find("stored-root-pw"), std::string::npos);
  EXPECT_EQ(reply.body.find(std::string(64, 'f')), std::string::npos);

  // The read still answers for a node being deleted, and never with the password or keys.
  RouteReply leaving_read = call("GET", "/get_node/" + std::to_string(leaving), admin());
  EXPECT_EQ(leaving_read.status, 200);
  EXPECT_EQ(leaving_read.json["node"]["name"], "leaving");
  EXPECT_EQ(leaving_read.body.find("stored-root-pw"), std::string::npos);
}

TEST_P(NodeRoutesTest, ReadPutsThePanelDefaultsBesideTheNodesValues) {
  const int64_t plain = node("plain", at(1), [](core::Node& n) {
    n.wg_ip.reset();
    n.agent_secret.reset();
  });
  // Has its own value for each setting that also has a panel default, so that the two can be told
  // apart in the answer.
  const int64_t own = node("own", at(2), [](core::Node& n) {
    n.wg_ip = "10.8.0.3";
    n.wg_public_key = "pub-key=";
    n.wg1_public_key = "wg1-key=";
    n.cisco_port = 8443;
    n.wg1_port = 51830;
    n.wg1_dns = "9.9.9.9";
    n.wg1_mtu = 1380;
    n.wg1_allowed_ips = "10.0.0.0/8";
    n.show_main_config = false;
    n.openvpn_display_name = "Edge VPN";
    n.wg1_display_name = "Edge WG";
    n.display_order = 3;
    n.agent_secret = std::string(64, 'e');
  });
  // A port of 0 is stored and not null, but counts as not set when the port to display is chosen.
  const int64_t zero = node("zero", at(3), [](core::Node& n) { n.wg1_port = 0; });
  // Without a settings file the built-in defaults have to appear.
  std::filesystem::remove(root().path("/root/settings.json"));

  RouteReply reply = call("GET", "/get_node/" + std::to_string(plain), admin());
  ASSERT_EQ(reply.status, 200) << reply.body;
  // The whole answer is compared, so a new field in it, a secret one above all, fails the test.
  // The node's own values stay null where none is stored and the defaults stand beside them;
  // display_wg1_port is the one that joins the two, here null giving way to 51821.
  EXPECT_EQ(reply.json, json({{"success", true},
                              {"node",
                               {{"id", plain},
                                {"name", "plain"},
                                {"ip_address", at(1)},
                                {"openvpn_port", "1194"},
                                {"protocol", "udp"},
                                {"wg_ip", nullptr},
                                {"show_main_config", true},
                                {"communication_method", "wireguard"},
                                {"cisco_port", nullptr},
                                {"wg1_port", nullptr},
                                {"default_wg1_port", 51821},
                                {"display_wg1_port", 51821},
                                {"wg1_dns", nullptr},
                                {"wg1_mtu", nullptr},
                                {"wg1_allowed_ips", nullptr},
                                {"wg1_display_name", nullptr},
                                {"default_wg1_dns", "1.1.1.1"},
                                {"default_wg1_mtu", ""},
                                {"default_wg1_allowed_ips", "0.0.0.0/0, ::/0"},
                                {"default_cisco_port", 4443},
                                {"openvpn_display_name", nullptr},
                                {"agent_signed", false}}}}));

  // The settings' values pass as they are stored.
  root().write("/root/settings.json",
               R"({"wg1_default_port": "51900", "wg1_dns": "8.8.8.8", "wg1_mtu": 1420,
                   "wg1_allowed_ips": "10.0.0.0/8", "cisco_default_port": 9443})");
  json node = call("GET", "/get_node/" + std::to_string(own), admin()).json["node"];
  EXPECT_EQ(node["cisco_port"], 8443);
  EXPECT_EQ(node["agent_signed"], true);
  EXPECT_EQ(node.dump().find(std::string(64, 'e')), std::string::npos);
  EXPECT_EQ(node["wg1_port"], 51830);
  EXPECT_EQ(node["display_wg1_port"], 51830);
  // The setting was stored as text and stays text, while the node's own port above is a number.
  // Code that reads these fields has to expect both kinds.
  EXPECT_EQ(node["default_wg1_port"], "51900");
  EXPECT_EQ(node["wg1_dns"], "9.9.9.9");
  EXPECT_EQ(node["wg1_mtu"], 1380);
  EXPECT_EQ(node["show_main_config"], false);
  EXPECT_EQ(node["openvpn_display_name"], "Edge VPN");
  EXPECT_EQ(node["wg1_display_name"], "Edge WG");
  EXPECT_EQ(node["default_wg1_mtu"], 1420);
  EXPECT_EQ(node["default_cisco_port"], 9443);
  // The public keys and the display order are set on this node, so their absence is a choice of
  // the route and not an empty value.
  for (const char* hidden : {"ssh_password", "wg_public_key", "wg1_public_key", "display_order"}) {
    EXPECT_FALSE(node.contains(hidden)) << hidden;
  }
  // The port 0 gives way to the default, which comes out as the stored text "51900".
  EXPECT_EQ(
      call("GET", "/get_node/" + std::to_string(zero), admin()).json["node"]["display_wg1_port"],
      "51900");

  EXPECT_EQ(call("GET", "/get_node/999", admin()).json, refused("Node not found"));
  EXPECT_EQ(call("GET", "/get_node/999", admin()).status, 404);
  EXPECT_EQ(call("GET", "/get_node/-1", admin()).status, 404);  // matches no rule
  // A settings file that is JSON but not an object reads as the defaults.
  root().write("/root/settings.json", "[1]");
  EXPECT_EQ(call("GET", "/get_node/" + std::to_string(plain), admin()).status, 200);
}

TEST_P(NodeRoutesTest, DeletionRequestMarksTheNodeAndQueuesItsJobOnce) {
  EXPECT_EQ(call("POST", "/delete_node/999", admin()).json, refused("Node not found"));
  EXPECT_EQ(call("DELETE", "/delete_node/999", admin()).status, 404);
  // POST and DELETE lead to the same deletion, so both have to refuse a node in each of the four
  // stages.
  for (const char* method : {"POST", "DELETE"}) {
    for (const char* busy : {"deleting", "stopping_svc", "cleaning_files", "uninstalling"}) {
      SCOPED_TRACE(std::string(method) + " " + busy);
      const int64_t id =
          node(std::string("busy-") + busy, at(10), [&](core::Node& n) { n.status = busy; });
      RouteReply reply = call(method, "/delete_node/" + std::to_string(id), admin());
      // 423 means that the deletion is already under way. The status stays as it was, so the
      // request does not throw a running deletion back to its first stage.
      EXPECT_EQ(reply.status, 423);
      EXPECT_EQ(reply.json, refused("Deletion in progress"));
      EXPECT_EQ(stored(id)->status, busy);
    }
  }
  // None of the eight refused requests put a job in the queue.
  EXPECT_TRUE(web_->jobs().pending().empty() && web_->jobs().inflight().empty());

  // A job of the node's key runs already: the request still answers 200, its own job is
  // dropped, and a second request meets "deleting".
  const int64_t failed =
      node("failed", at(11), [](core::Node& n) { n.status = "deletion_failed"; });
  // Has to be the key that the route itself uses; that is what makes the queue see the two jobs as
  // the same.
  const std::string key = "delete_node_" + std::to_string(failed);
  // Atomic because the job reads it on another thread. The job holds it by reference, so it has to
  // be released and waited for before the test ends.
  std::atomic<bool> release{false};
  ASSERT_TRUE(web_->jobs().submit(key, [&] {
    while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }));
  // The order counts: DELETE finds "deletion_failed", turns it into "deleting" and answers 200;
  // POST then finds "deleting" and gets 423.
  for (const char* method : {"DELETE", "POST"}) {
    RouteReply reply = call(method, "/delete_node/" + std::to_string(failed), admin());
    if (std::string(method) == "DELETE") {
      EXPECT_EQ(reply.status, 200);
      EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Deletion process started"}}));
    } else {
      EXPECT_EQ(reply.status, 423);
    }
    EXPECT_EQ(stored(failed)->status, "deleting");
  }
  release = true;
  EXPECT_TRUE(tarvo::testing::eventually([&] { return web_->jobs().inflight().empty(); }));
  // The blocking job deleted nothing and the queue is empty by now. Had the route's own job been
  // kept to run later, the row could be gone.
  EXPECT_TRUE(stored(failed));

  // Without such a job the deletion runs on the queue and the row goes.
  const int64_t online = node("online", at(12));
  EXPECT_EQ(call("POST", "/delete_node/" + std::to_string(online), admin()).status, 200);
  EXPECT_TRUE(
      tarvo::testing::eventually([&] { return !stored(online); }, std::chrono::seconds(60)));
}

TEST_P(NodeRoutesTest, TrafficResetWritesAZeroEntryForAnyId) {
  const int64_t id = node("edge", at(1));
  const std::string key = "node_" + std::to_string(id);
  // The additional "last" field shows that the reset replaces the entry as a whole instead of
  // setting two numbers in it. The second node's entry has to come through unchanged.
  root().write(core::NODE_TRAFFIC_STATE_FILE,
               "{\"" + key + "\": {\"total_rx\": 10, \"total_tx\": 20, \"last\": 3}, " +
                   "\"node_500\": {\"total_rx\": 1, \"total_tx\": 2}}");
  // Brings the file into memory before the reset, which then has the entry of node_500 to write
  // back. Output of the loader is caught by the helper.
  tarvo::testing::printed(core::load_node_traffic_state);

  RouteReply reply = call("POST", "/reset_node_traffic/" + std::to_string(id), admin());
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json, json({{"success", true}, {"message", "Node traffic reset successfully."}}));
  // Compared as text, which also pins the order of the entries and the spacing of the file.
  EXPECT_EQ(root().read(core::NODE_TRAFFIC_STATE_FILE),
            "{\"" + key + "\": {\"total_rx\": 0, \"total_tx\": 0}, " +
                "\"node_500\": {\"total_rx\": 1, \"total_tx\": 2}}");

  // An id without a node gets its zero entry too; the list shows 0 for the reset node.
  EXPECT_EQ(call("POST", "/reset_node_traffic/777", admin()).status, 200);
  const Json saved = traffic_file();
  EXPECT_EQ(saved["node_777"], Json({{"total_rx", 0}, {"total_tx", 0}}));
  // Three entries: the node that was reset, node_500 from the file and the new node_777.
  EXPECT_EQ(saved.size(), 3u);
  EXPECT_EQ(call("GET", "/get_nodes", admin()).json["nodes"][0]["total_traffic"], 0);
}

TEST_P(NodeRoutesTest, NodeFormRefusalsWriteNothing) {
  // Of these three rows only "taken" blocks its name and address. The other two, one being deleted
  // and one without a status, leave theirs free.
  node("taken", at(20));
  node("leaving", at(21), [](core::Node& n) { n.status = "deleting"; });
  node("blank status", at(22), [](core::Node& n) { n.status.reset(); });
  // Builds a complete form with the given name and address and appends the additional fields. The
  // password is the same in each form, so one search of the log at the end covers them.
  const auto form = [](const std::string& name, const std::string& address, Fields extra = {}) {
    Fields fields = {{"name", name}, {"ip_address", address}, {"ssh_password", "form-root-pw"}};
    fields.insert(fields.end(), extra.begin(), extra.end());
    return fields;
  };
  const std::string ssh_failed = "SSH connection failed: ";
  struct Case {
    const char* name;
    Fields form;
    int status;
    std::string message;  // the whole message, or its beginning for SSH failures
  };
  const std::vector<Case> cases = {
      {"no password",
       {{"name", "n"}, {"ip_address", at(30)}},
       500,
       "Error: missing form field 'ssh_password'"},
      {"no name",
       {{"ip_address", at(30)}, {"ssh_password", "pw"}},
       500,
       "Error: missing form field 'name'"},
      {"AllowedIPs with a semicolon", form("n", at(30), {{"wg1_allowed_ips", "10.0.0.0/8;"}}), 400,
       "Invalid WireGuard AllowedIPs format."},
      {"AllowedIPs with a g", form("n", at(30), {{"wg1_allowed_ips", "fg::/0"}}), 400,
       "Invalid WireGuard AllowedIPs format."},
      {"AllowedIPs before the address", form("n", "http://x", {{"wg1_allowed_ips", "#"}}), 400,
       "Invalid WireGuard AllowedIPs format."},
      {"a scheme in capitals", form("n", "HTTPS://" + at(30)), 400,
       "Please enter ONLY the Domain or IP (Remove http:// or https://)"},
      {"a taken address with a slash", form("n", at(20) + "/"), 400,
       "Please remove \"/\" characters. Only Domain or IP allowed."},
      {"a port", form("n", at(30) + ":22"), 400,
       "Invalid Address! Use format like: node.example.com or 1.2.3.4 (No spaces or ports)"},
      {"an option for ssh", form("n", "-oProxyCommand=x"), 400,
       "Invalid Address! Use format like: node.example.com or 1.2.3.4 (No spaces or ports)"},
      {"a trailing blank", form("n", at(30) + " "), 400,
       "Invalid Address! Use format like: node.example.com or 1.2.3.4 (No spaces or ports)"},
      {"a taken name", form("taken", at(30)), 400, "Node exists."},
      {"a taken address", form("other", at(20)), 400, "Node exists."},
      {"the name of a node being deleted", form("leaving", at(30)), 400, ssh_failed},
      {"its address", form("other", at(21)), 400, ssh_failed},
      {"the name of a node without status", form("blank status", at(30)), 400, ssh_failed},
      {"the name in capitals", form("TAKEN", at(30)), 400, ssh_failed},
      {"the name with a trailing blank", form("taken ", at(30)), 400, ssh_failed},
      {"an empty address", form("n", ""), 400, ssh_failed + "refusing the SSH address"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = call("POST", "/add_node", admin(), c.form);
    EXPECT_EQ(reply.status, c.status) << reply.body;
    EXPECT_EQ(reply.json["success"], false);
    // The end of an SSH failure depends on the connection, so only its beginning is compared. The
    // other refusals have to match word for word.
    if (c.message == ssh_failed || c.message.starts_with(ssh_failed + "refusing")) {
      EXPECT_TRUE(reply.json["message"].get<std::string>().starts_with(c.message)) << reply.body;
    } else {
      EXPECT_EQ(reply.json, refused(c.message));
    }
  }
  // Only the three rows from the start are left: a failed SSH test adds no node either.
  EXPECT_EQ(node_count(), 3);
  // Had the address "-oProxyCommand=x" reached ssh as an option, ssh would have run this program
  // and the call would be on record.
  EXPECT_TRUE(standins_->calls("x").empty());
  // The forms that failed at the SSH step had handed over the password, and it may not show up in
  // the log with the failure.
  EXPECT_EQ(panel_log().find("form-root-pw"), std::string::npos);
}

TARVO_ON_BOTH_ENGINES(NodeRoutesTest);

}  // namespace
}  // namespace tarvo::app
