// A node that goes away while its users change and comes back with its SSH refused, over the
// REST API of the web application on loopback on both engines: the real tarvo-agent serves the
// node (its own root in the test's), behind a recording relay on the node's address that is cut
// and restored as the node's link is. Every change made meanwhile (edits, switches, deletes,
// creations, a name deleted and created again) is kept for the node, across a restart of the
// panel, and reaches it once, as the user's final state with its secrets; a user the agent
// refuses stays waiting and is told (log and nodes page); "caught up" is said only once nothing
// waits.
#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "agent/agent_program.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/status_check.hpp"
#include "support/api_user_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "users/away_nodes.hpp"
#include "users/cleanup.hpp"
#include "users/openvpn_script_pki.hpp"

namespace tarvo::app {
namespace away_node_catch_up_pg {
namespace {

using namespace std::chrono_literals;
using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using Clock = std::chrono::steady_clock;
using testing::RouteReply;

constexpr int kAgentPort = 7507;

class AwayNodeCatchUpTest : public testing::ApiUserTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }

  void SetUp() override {
    if (!tarvo::testing::have_openvpn_tools())
      GTEST_SKIP() << "easy-rsa or openvpn is not installed";
    ApiUserTest::SetUp();
    if (IsSkipped()) return;
    // Creations run the OpenVPN client script, whatever the user's protocols.
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
    nodes::keep_changes_on_disk();
    nodes::reload_kept_changes();
    users::forget_node_answers();
    nodes::set_node_answering_hook(
        [this](int64_t node_id) { users::catch_up_node_if_away(database(), client_, node_id); });
    // The node's SSH refuses every connection.
    standins_->reply("sshpass",
                     {.status = 255, .err = "ssh: connect to host port 22: Connection refused"});
    node_address_ = case_address(167, 168, 0);
    agent_address_ = case_address(167, 168, 1);
    root().write("/node/tmp/agent.json",
                 R"({"listen_address": ")" + agent_address_ + R"(", "port": )" +
                     std::to_string(kAgentPort) + R"(, "main_server": "127.0.0.1", )" +
                     R"("openvpn_console_host": ")" + case_address(167, 168, 2) + R"("})");
    agent_ =
        std::make_unique<agent::Program>(root().path("/node"), root().path("/node/tmp/agent.json"));
    ASSERT_TRUE(agent_->started());
    link_up();
    core::Node row;
    row.name = "edge";
    row.ip_address = node_address_;
    row.ssh_password = "pw";
    row.status = "online";
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    node_id_ = row.id;
    ASSERT_TRUE(tarvo::testing::eventually([&] { return check() == "online"; }, 60s))
        << root().read("/node/tmp/agent.err");
    settle();
  }
  void before_stop() override {
    nodes::set_node_answering_hook(nullptr);
    settle();
    users::forget_node_answers();
  }
  void TearDown() override {
    ApiUserTest::TearDown();
    relay_.reset();
    agent_.reset();
    nodes::keep_changes_on_disk(false);
  }

  // The node's link: a relay on its address passing every request to the agent and back.
  void link_up() {
    relay_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& request) {
          httpclient::Request forward;
          forward.method = request.method;
          forward.url =
              "http://" + agent_address_ + ":" + std::to_string(kAgentPort) + request.target;
          forward.body = request.body;
          forward.headers.add("Content-Type", request.header("Content-Type"));
          httpclient::Response answer = relay_client_.send(forward);
          if (answer.status == 0) return HttpReply{.close_without_answer = true};
          return HttpReply{.status = answer.status, .body = answer.body};
        },
        node_address_, nodes::AGENT_PORT);
  }
  void link_down() { relay_.reset(); }

  std::string check() { return nodes::probe_and_update_node_status(database(), node_id_).status; }
  static void settle() {
    EXPECT_TRUE(
        tarvo::testing::eventually([] { return users::node_catch_ups_in_flight() == 0; }, 60s));
  }
  void finish() {
    web_->post_creation_syncs().drain();
    EXPECT_TRUE(tarvo::testing::eventually(
        [] {
          timeutil::advance(users::USER_CLEANUP_PAUSE);
          return users::user_cleanups_in_flight() == 0;
        },
        60s));
  }

  void create(const std::string& name, const std::string& cisco) {
    const Json body = {{"username", name},
                       {"enable_openvpn", false},
                       {"enable_cisco", true},
                       {"cisco_password", cisco},
                       {"nodes", Json::array({node_id_})}};
    RouteReply reply = api("POST", "/api/v1/users", kMainKey, pyjson::dumps(body));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  void edit(const std::string& name, const Json& fields) {
    RouteReply reply = api("PUT", "/api/v1/users/" + name, kMainKey, pyjson::dumps(fields));
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  void toggle(const std::string& name) {
    RouteReply reply = api("POST", "/api/v1/users/" + name + "/toggle", kMainKey);
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  void remove(const std::string& name) {
    RouteReply reply = api("DELETE", "/api/v1/users/" + name, kMainKey);
    ASSERT_EQ(reply.status, 200) << reply.body;
    finish();
  }

  // The password each user's line of the node's Cisco file takes, among those tried.
  std::map<std::string, std::string> cisco_on_node(const std::vector<std::string>& tried) {
    std::map<std::string, std::string> found;
    const std::string text = root().read("/node/etc/ocserv/ocpasswd");
    for (std::size_t at = 0; at < text.size();) {
      std::size_t end = std::min(text.find('\n', at), text.size());
      const std::string line = text.substr(at, end - at);
      at = end + 1;
      const std::size_t colon = line.find(':'), hash_at = line.rfind(':');
      if (colon == std::string::npos) continue;
      const std::string hash = line.substr(hash_at + 1);
      std::string& takes = found[line.substr(0, colon)];
      for (const std::string& password : tried) {
        crypt_data data{};
        const char* made = ::crypt_r(password.c_str(), hash.c_str(), &data);
        if (made && hash == made) takes = password;
      }
    }
    return found;
  }
  // How often the relay passed each user's `command` on since it was last linked up.
  std::map<std::string, int> sent(const std::string& command) const {
    std::map<std::string, int> count;
    for (const HttpRequest& request : relay_->requests()) {
      if (request.method != "POST") continue;
      const Json batch = pyjson::loads(request.body);
      for (const Json& each : batch.at("commands")) {
        if (each.value("command", "") == command) ++count[each.value("username", "")];
      }
    }
    return count;
  }
  std::vector<std::string> kept_names() const {
    std::vector<std::string> names;
    for (const nodes::KeptChange& change : nodes::kept_changes(node_address_)) {
      names.push_back(change.username);
    }
    return names;
  }
  // The node's record on the nodes page.
  nlohmann::json listed_node() {
    RouteReply reply = call("GET", "/get_all_nodes_with_details", admin());
    EXPECT_EQ(reply.status, 200) << reply.body;
    return reply.json["nodes"].at(0);
  }
  // How often the panel log says `text` past its first `from` bytes.
  std::size_t log_count(const std::string& text, std::size_t from) {
    const std::string log = panel_log().substr(from);
    std::size_t count = 0;
    for (std::size_t at = log.find(text); at != std::string::npos; at = log.find(text, at + 1)) {
      ++count;
    }
    return count;
  }

  std::string node_address_, agent_address_;
  int64_t node_id_ = 0;
  httpclient::Client relay_client_;
  std::unique_ptr<agent::Program> agent_;
  std::unique_ptr<HttpServer> relay_;
};

TEST_P(AwayNodeCatchUpTest, WhatTheNodeMissedReachesItOnceInTheFinalState) {
  const std::vector<std::string> passwords = {"a-1", "a-2", "b-1", "c-1", "d-1",
                                              "d-2", "e-1", "f-1", "f-2"};
  for (const auto& [name, cisco] : std::vector<std::pair<std::string, std::string>>{
           {"ann", "a-1"}, {"bob", "b-1"}, {"cy", "c-1"}, {"dee", "d-1"}, {"fay", "f-1"}}) {
    ASSERT_NO_FATAL_FAILURE(create(name, cisco));
  }
  finish();
  ASSERT_NO_FATAL_FAILURE(edit("dee", {{"enable_cisco", false}}));
  finish();
  ASSERT_EQ(cisco_on_node(passwords),
            (std::map<std::string, std::string>{
                {"ann", "a-1"}, {"bob", "b-1"}, {"cy", "c-1"}, {"fay", "f-1"}}))
      << panel_log() << root().read("/node/tmp/agent.err");
  ASSERT_TRUE(kept_names().empty());

  // The link is cut: the first change finds the agent gone, the next ones go by in the
  // cool-down, and once the status check finds it offline they are not even tried.
  link_down();
  ASSERT_NO_FATAL_FAILURE(edit("ann", {{"notes", "first"}}));
  const auto start = Clock::now();
  ASSERT_NO_FATAL_FAILURE(edit("ann", {{"cisco_password", "a-2"}}));
  const double took = std::chrono::duration<double>(Clock::now() - start).count();
  std::printf("An edit of a user on a node in the cool-down answered in %.3f s\n", took);
  EXPECT_LT(took, 0.1);
  ASSERT_NO_FATAL_FAILURE(toggle("ann"));  // off
  ASSERT_NO_FATAL_FAILURE(remove("bob"));
  for (int i = 0; i < 3; ++i) ASSERT_NO_FATAL_FAILURE(toggle("cy"));  // off, on, off
  EXPECT_EQ(check(), "offline");
  ASSERT_NO_FATAL_FAILURE(edit("dee", {{"enable_cisco", true}, {"cisco_password", "d-2"}}));
  ASSERT_NO_FATAL_FAILURE(create("eve", "e-1"));
  ASSERT_NO_FATAL_FAILURE(remove("fay"));
  ASSERT_NO_FATAL_FAILURE(create("fay", "f-2"));
  finish();
  const std::vector<std::string> waiting = {"ann", "bob", "cy", "dee", "eve", "fay"};
  EXPECT_EQ(kept_names(), waiting);
  // Names and kinds alone are kept: no password reaches the file.
  const std::string file = root().read(nodes::KEPT_CHANGES_PATH);
  for (const std::string& password : passwords) EXPECT_EQ(file.find(password), std::string::npos);

  // The panel restarts; the list is read back.
  nodes::reload_kept_changes();
  users::forget_node_answers();
  restart(kSettings);
  EXPECT_EQ(kept_names(), waiting);
  EXPECT_EQ(listed_node()["waiting_changes"]["count"], 6);

  // Back, its SSH still refused, and cy's per-client file is a folder its agent cannot replace.
  const std::string cy_ccd = root().path("/node/etc/openvpn/server/ccd/cy");
  std::filesystem::remove(cy_ccd);
  std::filesystem::create_directories(cy_ccd);
  timeutil::advance(61);
  link_up();
  standins_->clear_calls();
  const std::size_t back_at = panel_log().size();
  EXPECT_EQ(check(), "online");
  settle();
  EXPECT_EQ(cisco_on_node(passwords),
            (std::map<std::string, std::string>{{"dee", "d-2"}, {"eve", "e-1"}, {"fay", "f-2"}}))
      << panel_log() << root().read("/node/tmp/agent.err");
  EXPECT_EQ(
      sent("cisco_single_action"),
      (std::map<std::string, int>{{"ann", 1}, {"cy", 1}, {"dee", 1}, {"eve", 1}, {"fay", 1}}));
  EXPECT_EQ(sent("delete_user_completely"), (std::map<std::string, int>{{"bob", 1}}));
  EXPECT_EQ(kept_names(), std::vector<std::string>{"cy"});
  EXPECT_EQ(log_count("caught up on the users it missed", back_at), 0u) << panel_log();
  EXPECT_EQ(log_count("Node edge has not caught up yet: the changes of 1 user wait for it (cy); "
                      "cy: the agent refused disable_user",
                      back_at),
            1u)
      << panel_log();
  const nlohmann::json told = listed_node()["waiting_changes"];
  EXPECT_EQ(told["count"], 1);
  EXPECT_EQ(told["names"], nlohmann::json::array({"cy"}));
  EXPECT_TRUE(told["why"].get<std::string>().starts_with("the agent refused disable_user")) << told;

  // Mended, and checked again a minute on: only cy is sent again, and the node has caught up.
  std::filesystem::remove(cy_ccd);
  timeutil::advance(60);
  EXPECT_EQ(check(), "online");
  settle();
  EXPECT_EQ(
      sent("cisco_single_action"),
      (std::map<std::string, int>{{"ann", 1}, {"cy", 2}, {"dee", 1}, {"eve", 1}, {"fay", 1}}));
  EXPECT_TRUE(kept_names().empty());
  EXPECT_EQ(log_count("Node edge caught up on the users it missed while it was away", back_at), 1u)
      << panel_log();
  EXPECT_EQ(listed_node()["waiting_changes"]["count"], 0);
  // Nothing of it needed SSH.
  EXPECT_TRUE(standins_->calls("sshpass").empty());
}

TARVO_ON_BOTH_ENGINES(AwayNodeCatchUpTest);

}  // namespace
}  // namespace away_node_catch_up_pg
}  // namespace tarvo::app
