// A user deleted and made again under the same name with a new Cisco password while a real node
// could not be reached, over the REST API of the web application: a throw-away node host (real
// sshd, the real agent set up by the panel, signed requests). The node's agent is stopped (its
// link cut), the panel restarts meanwhile, and once the agent answers a status check again its
// Cisco file takes the new password and refuses the old one.
#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "node_traffic_fixture.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/ssh.hpp"
#include "nodes/status_check.hpp"
#include "users/away_nodes.hpp"
#include "users/cleanup.hpp"
#include "users/openvpn_script_pki.hpp"

namespace tarvo::app {
namespace recreated_user_it {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;
using testing::RouteReply;

constexpr const char* kSettings = R"({"api_keys": [{"key": "main-key", "is_active": true}]})";

class RecreatedUserTest : public NodeHostTrafficTest {
 protected:
  void SetUp() override {
    if (!tarvo::testing::have_openvpn_tools())
      GTEST_SKIP() << "easy-rsa or openvpn is not installed";
    NodeHostTrafficTest::SetUp();
    if (IsSkipped()) return;
    // Creations run the OpenVPN client script, whatever the user's protocols.
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
    nodes::keep_changes_on_disk();
    users::forget_node_answers();
    nodes::set_node_answering_hook(
        [this](int64_t node_id) { users::catch_up_node_if_away(database(), client_, node_id); });
  }
  void before_start() override {
    NodeHostTrafficTest::before_start();
    root().write("/root/settings.json", kSettings);
  }
  void before_stop() override {
    nodes::set_node_answering_hook(nullptr);
    EXPECT_TRUE(
        tarvo::testing::eventually([] { return users::node_catch_ups_in_flight() == 0; }, 60s));
    users::forget_node_answers();
    NodeHostTrafficTest::before_stop();
  }
  void TearDown() override {
    NodeHostTrafficTest::TearDown();
    nodes::keep_changes_on_disk(false);
  }

  RouteReply api(const std::string& method, const std::string& path, const Json& body = nullptr) {
    return send_with_key(path, "main-key", method, body.is_null() ? "" : pyjson::dumps(body),
                         body.is_null() ? "" : "application/json");
  }
  void create(const std::string& cisco) {
    RouteReply reply = api("POST", "/api/v1/users",
                           {{"username", "alice"},
                            {"enable_openvpn", false},
                            {"enable_cisco", true},
                            {"cisco_password", cisco},
                            {"nodes", Json::array({node_.id})}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    web_->post_creation_syncs().drain();
  }
  void on_node(const std::string& command) {
    nodes::SshResult r = nodes::run_ssh_command(node_, command, 60);
    ASSERT_TRUE(r.success) << command << ": " << nodes::ssh_failure_words(r) << " " << r.error;
  }
  // Whether alice's line of the node's Cisco file takes the password, as ocserv checks it.
  bool takes(const std::string& password) const {
    const std::string text = host_.written("/etc/ocserv/ocpasswd").value_or("");
    const std::size_t at = text.find("alice:");
    if (at == std::string::npos) return false;
    const std::string line = text.substr(at, text.find('\n', at) - at);
    const std::string hash = line.substr(line.rfind(':') + 1);
    crypt_data data{};
    const char* made = ::crypt_r(password.c_str(), hash.c_str(), &data);
    return made && hash == made;
  }

  // Whether the node's agent answers a status check (each try past the cool-down of the misses
  // before it), with the catch-up that answer starts ended.
  bool answers() {
    const bool online = tarvo::testing::eventually(
        [&] {
          timeutil::advance(61);
          return nodes::probe_and_update_node_status(database(), node_.id).status == "online";
        },
        60s, 200ms);
    return online &&
           tarvo::testing::eventually([] { return users::node_catch_ups_in_flight() == 0; }, 60s);
  }

  core::Node node_;
};

TEST_P(RecreatedUserTest, TheNewPasswordIsTakenAndTheOldOneRefusedOnceTheNodeIsBack) {
  node_ = add_node();
  // The set-up's agent has started: it answers a status check before the user is made.
  ASSERT_TRUE(answers()) << host_.agent_log();
  ASSERT_NO_FATAL_FAILURE(create("old-pass"));
  ASSERT_TRUE(takes("old-pass")) << panel_log() << host_.agent_log();

  // The agent stops as its service does; the name is deleted and made again meanwhile.
  ASSERT_NO_FATAL_FAILURE(
      on_node("pid=$(cat /run/tarvo-agent.pid) && kill \"$pid\" && for _ in $(seq 200); do "
              "kill -0 \"$pid\" 2>/dev/null || exit 0; sleep 0.05; done; exit 1"));
  RouteReply deleted = api("DELETE", "/api/v1/users/alice");
  ASSERT_EQ(deleted.status, 200) << deleted.body;
  ASSERT_TRUE(tarvo::testing::eventually(
      [] {
        timeutil::advance(users::USER_CLEANUP_PAUSE);
        return users::user_cleanups_in_flight() == 0;
      },
      60s));
  ASSERT_NO_FATAL_FAILURE(create("new-pass"));
  EXPECT_TRUE(takes("old-pass"));
  ASSERT_EQ(nodes::kept_changes(node_.ip_address).size(), 1u);

  // The panel restarts before the node is back.
  nodes::reload_kept_changes();
  users::forget_node_answers();
  restart(kSettings);

  ASSERT_NO_FATAL_FAILURE(on_node("systemctl restart openvpn-status-server.service"));
  ASSERT_TRUE(answers()) << host_.agent_log();
  EXPECT_TRUE(takes("new-pass")) << panel_log() << host_.agent_log();
  EXPECT_FALSE(takes("old-pass"));
  EXPECT_TRUE(nodes::kept_changes(node_.ip_address).empty()) << panel_log();
}

INSTANTIATE_TEST_SUITE_P(Sqlite, RecreatedUserTest, ::testing::Values(db::Engine::sqlite),
                         ::tarvo::testing::engine_name);

}  // namespace
}  // namespace recreated_user_it
}  // namespace tarvo::app
