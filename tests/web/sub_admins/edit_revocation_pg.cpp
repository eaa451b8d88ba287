// Protocols switched off on the sub-admin edit form, on both engines over loopback: the users'
// switches cleared, their L2TP and Cisco lines taken out of the main server's real chap-secrets
// and ocpasswd (the latter made by Debian's ocpasswd), their sessions ended (a fake OpenVPN
// console on 7505, occtl, kill and wg as recording stand-ins), and the nodes told per protocol:
// a fake agent recording the batches and the real tarvo-agent, where revoking L2TP leaves the
// user's Cisco account in place.
#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "agent/agent_program.hpp"
#include "base/proc.hpp"
#include "core/model/servers.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/openvpn/fake_console.hpp"
#include "protocols/openvpn/mgmt_console.hpp"
#include "sub_admin_form_fixture.hpp"
#include "support/http_server.hpp"

namespace tarvo::app {
namespace edit_revocation_pg {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;
using tarvo::testing::FakeConsole;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;

class EditSubAdminRevocationTest : public testing::SubAdminFormTest {
 protected:
  // 127.0.227.<first + k>, a block per engine.
  std::string address(int k) const {
    return "127.0.227." + std::to_string((engine() == db::Engine::sqlite ? 50 : 150) + k);
  }
  int64_t node_at(int k) {
    core::Node row;
    row.name = "n" + std::to_string(k);
    row.ip_address = address(k);
    row.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    return row.id;
  }
  // The command lists the fake agent received, one per request.
  std::vector<Json> batches() const {
    std::vector<Json> out;
    for (const HttpRequest& r : agent_->requests())
      if (r.path == "/api/execute_commands") out.push_back(pyjson::loads(r.body).at("commands"));
    return out;
  }
  // A main-server ocpasswd line made by Debian's ocpasswd.
  void ocpasswd_user(const std::string& name, const std::string& password) {
    std::filesystem::create_directories(root().path("/etc/ocserv"));
    proc::Result made = proc::run({"ocpasswd", "-c", root().path("/etc/ocserv/ocpasswd"), name},
                                  {.input = password + "\n" + password + "\n", .timeout = 10});
    ASSERT_TRUE(made.ok()) << made.err;
  }
  std::unique_ptr<HttpServer> agent_;
};

TEST_P(EditSubAdminRevocationTest, SwitchedOffProtocolsLeaveTheUsersOnTheMainServerAndTheNodes) {
  // The main server: credential files, sessions and its OpenVPN console.
  root().write(
      "/etc/ppp/chap-secrets",
      "\"alice\" l2tpd \"a-l2tp\" *\n\"bob\" l2tpd \"b-l2tp\" *\n\"carol\" l2tpd \"c\" *\n");
  ocpasswd_user("alice", "a-cisco");
  ocpasswd_user("carol", "c-cisco");
  const std::string main_ocpasswd = root().read("/etc/ocserv/ocpasswd");
  FakeConsole console(address(9), 7505, FakeConsole::replying("SUCCESS: common name found\r\n"));
  openvpn::set_local_console_host(address(9));

  // The nodes: a recording agent, and the real agent with alice's and bob's accounts.
  agent_ = std::make_unique<HttpServer>(
      [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, address(0),
      nodes::AGENT_PORT);
  node_at(0);
  node_at(1);
  root().write("/agent/tmp/agent.json", R"({"listen_address": ")" + address(1) +
                                            R"(", "port": 7506, "main_server": "127.0.0.1", )" +
                                            R"("openvpn_console_host": ")" + address(8) + R"("})");
  root().write("/agent/etc/ppp/chap-secrets",
               "\"alice\" l2tpd \"a-l2tp\" *\n\"bob\" l2tpd \"b\" *\n");
  root().write("/agent/etc/ocserv/ocpasswd", "alice:*:old-hash\nbob:*:y\n");
  agent::Program program(root().path("/agent"), root().path("/agent/tmp/agent.json"));
  ASSERT_TRUE(program.started());
  httpclient::Request probe;
  probe.method = "POST";
  probe.url = nodes::agent_url(address(1), "/api/execute_commands");
  probe.set_json_text(R"({"commands": []})");
  probe.connect_timeout = 5s;
  ASSERT_TRUE(tarvo::testing::eventually([&] { return client_.send(probe).answered(); }, 60s))
      << root().read("/agent/tmp/agent.err");

  const int64_t shop = sub_admin("shop");
  const int64_t other = sub_admin("other");
  user("alice", shop, [](core::User& u) {
    u.enable_l2tp = true;
    u.l2tp_password = "a-l2tp";
    u.enable_cisco = true;
    u.cisco_password = "a-cisco";
  });
  user("bob", shop, [](core::User& u) {
    u.enable_l2tp = true;
    u.l2tp_password = "b-l2tp";
  });
  user("carol", other, [](core::User& u) {
    u.enable_l2tp = true;
    u.enable_cisco = true;
  });
  standins_->clear_calls();

  // OpenVPN and L2TP switched off in one post.
  testing::Fields form =
      with(with(form_of(shop), "allow_openvpn", std::nullopt), "allow_l2tp", std::nullopt);
  expect_flash(post(shop, form), "success", kSaved, kManagement);
  ASSERT_TRUE(tarvo::testing::eventually(
      [] { return users::protocol_revocation_syncs_in_flight() == 0; }, 60s));

  for (const char* name : {"alice", "bob"}) {
    EXPECT_FALSE(reload(name).enable_openvpn) << name;
    EXPECT_FALSE(reload(name).enable_l2tp) << name;
  }
  EXPECT_TRUE(reload("alice").enable_cisco);
  EXPECT_TRUE(reload("carol").enable_openvpn && reload("carol").enable_l2tp);
  EXPECT_EQ(root().read("/etc/ppp/chap-secrets"), "\"carol\" l2tpd \"c\" *\n");
  EXPECT_EQ(root().read("/etc/ocserv/ocpasswd"), main_ocpasswd);
  EXPECT_EQ(console.commands(), (std::vector<std::string>{"kill alice\n", "kill bob\n"}));
  std::vector<std::string> occtl;
  for (const tarvo::testing::Call& call : standins_->calls("occtl")) occtl.push_back(call.line());
  // The main server's disconnects come first; the agent's own (same stand-ins) follow later.
  ASSERT_GE(occtl.size(), 2u);
  EXPECT_EQ(std::vector<std::string>(occtl.begin(), occtl.begin() + 2),
            (std::vector<std::string>{"occtl disconnect user alice", "occtl disconnect user bob"}));
  const std::string log = panel_log();
  EXPECT_NE(log.find("Disabled enable_openvpn for 2 users of sub-admin shop and queued sync to "
                     "nodes."),
            std::string::npos);
  EXPECT_NE(
      log.find("Disabled enable_l2tp for 2 users of sub-admin shop and queued sync to nodes."),
      std::string::npos);

  // Per protocol on the recording node: OpenVPN disabled, L2TP removed with Cisco sent again.
  std::vector<std::string> shapes;
  for (const Json& batch : batches()) {
    std::string shape;
    for (const Json& command : batch) {
      shape += (shape.empty() ? "" : " ") + command.at("command").get<std::string>() + "/" +
               command.at("username").get<std::string>();
      if (command.contains("password") && command.contains("action"))
        shape += "/" + command["action"].get<std::string>();
    }
    shapes.push_back(shape);
  }
  std::sort(shapes.begin(), shapes.end());
  EXPECT_EQ(shapes, (std::vector<std::string>{
                        "disable_user/alice kill/alice delete_ccd/alice",
                        "disable_user/bob kill/bob delete_ccd/bob",
                        "l2tp_single_action/alice/delete cisco_single_action/alice/update",
                        "l2tp_single_action/bob/delete cisco_single_action/bob/delete"}));
  // The real agent: alice keeps her Cisco account, with the password she has.
  EXPECT_EQ(root().read("/agent/etc/ppp/chap-secrets"), "");
  const std::string agent_ocpasswd = root().read("/agent/etc/ocserv/ocpasswd");
  EXPECT_TRUE(agent_ocpasswd.starts_with("alice:*:$")) << agent_ocpasswd;
  EXPECT_EQ(agent_ocpasswd.find("bob"), std::string::npos);

  // Cisco switched off next: now alice's Cisco account goes, on the main server and the node.
  expect_flash(post(shop, with(form_of(shop), "allow_cisco", std::nullopt)), "success", kSaved,
               kManagement);
  ASSERT_TRUE(tarvo::testing::eventually(
      [] { return users::protocol_revocation_syncs_in_flight() == 0; }, 60s));
  EXPECT_FALSE(reload("alice").enable_cisco);
  EXPECT_TRUE(root().read("/etc/ocserv/ocpasswd").starts_with("carol:"));
  EXPECT_EQ(root().read("/etc/ocserv/ocpasswd").find("alice"), std::string::npos);
  EXPECT_EQ(root().read("/agent/etc/ocserv/ocpasswd"), "");
  EXPECT_EQ(batches().back(), Json::array({{{"command", "l2tp_single_action"},
                                            {"username", "alice"},
                                            {"password", nullptr},
                                            {"action", "delete"}},
                                           {{"command", "cisco_single_action"},
                                            {"username", "alice"},
                                            {"password", nullptr},
                                            {"action", "delete"}}}));
  // Switched on again: users are not given the protocols back.
  expect_flash(post(shop, with(with(form_of(shop), "allow_cisco", "on"), "allow_l2tp", "on")),
               "success", kSaved, kManagement);
  EXPECT_FALSE(reload("alice").enable_cisco || reload("alice").enable_l2tp);
}

TARVO_ON_BOTH_ENGINES(EditSubAdminRevocationTest);

}  // namespace
}  // namespace edit_revocation_pg
}  // namespace tarvo::app
