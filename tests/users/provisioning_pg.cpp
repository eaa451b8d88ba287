// Creation of a user end to end on both engines under a temporary root: the real OpenVPN client
// script against a throw-away PKI, the real L2TP, Cisco, wg1, WireGuard-instance and sing-box
// files, real wg key generation (the live `wg set` calls and systemctl stand in), and fake node
// agents on loopback. Every step that fails undoes all the earlier ones.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <tuple>
#include <vector>

#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/singbox/paths.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/temp_blocks.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "support/db_engines.hpp"
#include "support/http_server.hpp"
#include "support/standins.hpp"
#include "support/tools.hpp"
#include "users/creation/journal.hpp"
#include "users/openvpn_client.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/provisioning.hpp"
#include "users/provisioning_fixture.hpp"

namespace tarvo::users {
namespace provisioning_pg {
namespace {

using pyjson::Json;
using tarvo::testing::pki_status;
using testing::HttpReply;
using testing::HttpRequest;
using testing::HttpServer;

class UserProvisioningTest : public tarvo::testing::ProvisioningTest {
 protected:
  void SetUp() override {
    ProvisioningTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    root().write(
        singbox::SINGBOX_CONFIG_PATH,
        R"({"inbounds": [{"type": "vless", "tag": "vl"}, {"type": "trojan", "tag": "tr"}]})");
    wireguard::reset_wg1_sync_flags();
    wireguard::reset_wg_peer_blocks();
    nodes::clear_node_failure_cache();
    n1_ = node(0, "online");
    n2_ = node(1, "online");
    n3_ = node(2, "offline");
    ASSERT_TRUE(accepted([this](db::UnitOfWork& uow) {
      core::WireGuardInstance wg2{.name = "wg2", .port = 51822, .subnet = "10.66.0.0/24"};
      core::wireguard_instances().insert(uow, wg2);
      core::wireguard_servers().add(uow, wg2.id, "node_" + std::to_string(n2_));
      core::WireGuardInstance wg3{.name = "wg3", .port = 51823, .subnet = "10.67.0.0/24"};
      wg3.is_active = false;
      core::wireguard_instances().insert(uow, wg3);
      core::SingboxInbound vl{.tag = "vl", .type = "vless", .listen_port = 443};
      core::singbox_inbounds().insert(uow, vl);
      core::singbox_servers().add(uow, vl.id, "main");
      core::singbox_servers().add(uow, vl.id, "node_" + std::to_string(n1_));
      core::SingboxInbound tr{.tag = "tr", .type = "trojan", .listen_port = 8443};
      core::singbox_inbounds().insert(uow, tr);
      core::singbox_servers().add(uow, tr.id, "main");
    }));
  }
  void TearDown() override {
    set_provision_step_hook({});
    agents_.clear();
    ProvisioningTest::TearDown();
  }

  std::string address(int k) const { return case_address(102, 103, k); }
  int64_t node(int k, const std::string& status) {
    core::Node row;
    row.name = "n" + std::to_string(k);
    row.ip_address = address(k);
    row.status = status;
    db::UnitOfWork uow(database());
    core::nodes().insert(uow, row);
    uow.commit();
    agents_[row.id] = std::make_unique<HttpServer>(
        [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, address(k),
        nodes::AGENT_PORT);
    return row.id;
  }
  static std::string id_text(int64_t id) { return std::to_string(id); }

  // Everything on: L2TP with a password, Cisco generated, wg1 and the instances wg2 (active),
  // wg3 (inactive) and an unknown one, two sing-box inbounds, three nodes (one offline).
  NewUserRequest full_request(const std::string& name) {
    NewUserRequest r;
    r.username = name;
    r.max_clients = 2;
    r.data_limit = 10;
    r.notes = "vip";
    r.selected_nodes_ids = {id_text(n1_), id_text(n2_), id_text(n3_)};
    r.enable_l2tp = true;
    r.l2tp_password = "l2tp-Pass9";
    r.enable_cisco = true;
    r.enable_wg1 = true;
    r.selected_wg_instances = std::vector<Json>{"wg1", " wg2 ", "wg3", "nope", ""};
    r.enable_singbox = true;
    r.selected_singbox_inbounds = std::vector<Json>{"vl", "tr"};
    return r;
  }
  Json create(const NewUserRequest& request) {
    return create_and_provision_user(database(), client_, request);
  }

  std::optional<core::User> row(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }
  std::vector<std::string> audit(const std::string& name) {
    db::UnitOfWork uow(database());
    std::vector<std::string> out;
    for (const auto& log :
         core::user_logs().select(uow, "WHERE username = :u ORDER BY id", {{"u", name}})) {
      out.push_back(log.action_type + " | " + log.performed_by + " | " + log.details.value_or(""));
    }
    return out;
  }
  std::vector<std::string> wg_calls() {
    std::vector<std::string> out;
    std::stringstream text(root().read("/tmp/wg-calls"));
    for (std::string line; std::getline(text, line);) out.push_back(line);
    return out;
  }
  bool has_line_of(const std::string& path, const std::string& needle) {
    return root().read(path).find(needle) != std::string::npos;
  }
  // Who holds the user on the main server, by service.
  std::vector<std::string> local_traces(const std::string& name) {
    std::vector<std::string> out;
    if (root().exists("/root/ovpnfiles/" + name + ".ovpn")) out.push_back("profile");
    if (root().exists("/root/" + name + ".ovpn")) out.push_back("script profile");
    if (root().exists(std::string(CCD_DIR) + "/" + name)) out.push_back("ccd");
    if (row(name)) out.push_back("row");
    if (has_line_of(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, "\"" + name + "\"")) out.push_back("l2tp");
    if (has_line_of(l2tp_cisco::CISCO_OCPASSWD_PATH, name + ":")) out.push_back("cisco");
    if (has_line_of(wireguard::WG1_PEERS_DB, "\"" + name + "\"")) out.push_back("wg1 store");
    if (auto store = wireguard::wg_instance_load_peers("wg2"); store && store->contains(name)) {
      out.push_back("wg2 store");
    }
    if (has_line_of(singbox::SINGBOX_CONFIG_PATH, "\"" + name + "\"")) out.push_back("sing-box");
    return out;
  }
  // What each node holds of the user after the commands it received, in order: the last action
  // per credential ("l2tp", "cisco", "wg1", "wg2", "sing-box vl").
  std::map<std::string, std::string> node_state(int64_t node_id, const std::string& name) {
    std::map<std::string, std::string> state;
    for (const HttpRequest& request : agents_.at(node_id)->requests()) {
      const Json batch = pyjson::loads(request.body);
      for (const Json& command : batch["commands"]) {
        if (command.value("username", "") != name) continue;
        std::string kind = command["command"];
        std::string key = kind == "l2tp_single_action"    ? "l2tp"
                          : kind == "cisco_single_action" ? "cisco"
                          : kind == "wg1_peer_action"     ? "wg1"
                          : kind == "wg_instance_peer_action"
                              ? command["instance"].get<std::string>()
                          : kind == "singbox_user_action"
                              ? "sing-box " + command["inbound_tag"].get<std::string>()
                              : kind;
        state[key] = command["action"];
      }
    }
    return state;
  }
  bool nothing_left_on_nodes(const std::string& name) {
    for (int64_t id : {n1_, n2_, n3_}) {
      for (const auto& [key, action] : node_state(id, name)) {
        if (action != "delete") {
          ADD_FAILURE() << "node " << id << " keeps " << key << " (" << action << ")";
          return false;
        }
      }
    }
    return true;
  }

  int64_t n1_ = 0, n2_ = 0, n3_ = 0;
  httpclient::Client client_;
  std::map<int64_t, std::unique_ptr<HttpServer>> agents_;
};

TEST_P(UserProvisioningTest, CreatesTheUserOnEveryProtocolAndPushesItToTheNodes) {
  Json result = create(full_request("alice"));
  ASSERT_EQ(result, Json::parse(R"({"success": true, "username": "alice"})")) << result.dump();

  // OpenVPN: a valid certificate, the profile moved and marked, the empty per-client file.
  EXPECT_EQ(pki_status(root(), "alice"), "V");
  std::string profile = root().read("/root/ovpnfiles/alice.ovpn");
  EXPECT_TRUE(profile.starts_with(std::string(tarvo::testing::kClientCommon) + "\n<ca>\n"));
  EXPECT_TRUE(profile.ends_with(
      "</tls-crypt>\n\n# OVPN_ACCESS_SERVER_PROFILE=\nsetenv FRIENDLY_NAME \"alice\"\n"));
  EXPECT_FALSE(root().exists("/root/alice.ovpn"));
  EXPECT_TRUE(root().exists("/etc/openvpn/server/ccd/alice"));
  EXPECT_EQ(root().read("/etc/openvpn/server/ccd/alice"), "");

  // The row.
  auto user = row("alice");
  ASSERT_TRUE(user.has_value());
  std::string nodes_text = id_text(n1_) + "," + id_text(n2_) + "," + id_text(n3_);
  EXPECT_EQ(user->allowed_nodes, nodes_text);
  EXPECT_EQ(user->max_clients, 2);
  EXPECT_EQ(user->l2tp_password, "l2tp-Pass9");
  ASSERT_TRUE(user->cisco_password.has_value());
  EXPECT_EQ(user->cisco_password->size(), 8u);
  EXPECT_EQ(user->allowed_wg_instances, R"(["wg1", "wg2", "wg3", "nope"])");
  EXPECT_EQ(user->allowed_singbox_inbounds, R"(["vl", "tr"])");
  ASSERT_TRUE(user->token_salt.has_value());
  EXPECT_EQ(user->token_salt->size(), 16u);
  EXPECT_EQ(user->token_salt->find_first_not_of("0123456789abcdef"), std::string::npos);
  EXPECT_EQ(
      audit("alice"),
      (std::vector<std::string>{
          "CREATE | Main Admin | User 'alice' created. Max Clients: 2, Data Limit: 10 GB, "
          "Activation: fixed_date (Unlimited), Nodes: " +
          nodes_text + ", L2TP: True, Cisco: True, WG1: True, sing-box: True, OpenVPN: True"}));

  // Local credentials.
  EXPECT_TRUE(
      has_line_of(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, "\"alice\" l2tpd \"l2tp-Pass9\" *\n"));
  EXPECT_TRUE(has_line_of(l2tp_cisco::CISCO_OCPASSWD_PATH, "alice:*:$6$"));
  // wg1: a real key pair and the live peer.
  ASSERT_TRUE(user->wg1_private_key && user->wg1_public_key && user->wg1_ip);
  EXPECT_EQ(
      tarvo::testing::tool_output({"wg", "pubkey"}, *user->wg1_private_key + "\n").value_or(""),
      *user->wg1_public_key + "\n");
  Json wg1_store = pyjson::loads(root().read(wireguard::WG1_PEERS_DB));
  EXPECT_EQ(wg1_store["alice"]["public_key"], *user->wg1_public_key);
  std::vector<std::string> calls = wg_calls();
  EXPECT_NE(
      std::find(calls.begin(), calls.end(),
                "set wg1 peer " + *user->wg1_public_key + " allowed-ips " + *user->wg1_ip + "/32"),
      calls.end());
  // wg2 only (wg3 is inactive, "nope" unknown).
  auto wg2 = wireguard::wg_instance_load_peers("wg2");
  ASSERT_TRUE(wg2 && wg2->contains("alice"));
  EXPECT_EQ((*wg2)["alice"]["disabled"], false);
  EXPECT_FALSE(wireguard::wg_instance_load_peers("wg3").value_or(Json::object()).contains("alice"));
  // sing-box: uuid on the vless inbound, password on the trojan one.
  Json config = pyjson::loads(root().read(singbox::SINGBOX_CONFIG_PATH));
  EXPECT_EQ(config["inbounds"][0]["users"],
            Json::parse(R"([{"name": "alice", "uuid": ")" + *user->singbox_uuid + R"("}])"));
  EXPECT_EQ(config["inbounds"][1]["users"], Json::parse(R"([{"name": "alice", "password": ")" +
                                                        *user->singbox_password + R"("}])"));

  // The nodes: the credentials to both online nodes, the wg2 peer to its host, the vless user
  // to its host; nothing to the offline node.
  using State = std::map<std::string, std::string>;
  EXPECT_EQ(node_state(n1_, "alice"),
            (State{{"l2tp", "add"}, {"cisco", "add"}, {"wg1", "add"}, {"sing-box vl", "add"}}));
  EXPECT_EQ(node_state(n2_, "alice"),
            (State{{"l2tp", "add"}, {"cisco", "add"}, {"wg1", "add"}, {"wg2", "add"}}));
  EXPECT_TRUE(agents_.at(n3_)->requests().empty());
  // No request body reaches the application log.
  EXPECT_EQ(root().read("/panel.log").find("l2tp-Pass9"), std::string::npos);
  EXPECT_EQ(root().read("/panel.log").find(*user->cisco_password), std::string::npos);
}

// A failure after each step: nothing of the user survives anywhere, the client is revoked, and
// the audit trail tells what happened.
TEST_P(UserProvisioningTest, AFailureAtEveryStepUndoesAllEarlierSteps) {
  struct Case {
    const char* step;
    bool row_committed;
    bool audited;
  } cases[] = {
      {"openvpn", false, false},
      {"profile", false, false},
      {"row", true, false},
      {"ccd", true, false},
      {"audit", true, true},
      {"l2tp", true, true},
      {"cisco", true, true},
      {"wg1", true, true},
      {"wg_instances", true, true},
      {"singbox", true, true},
      {"node_credentials", true, true},
  };
  for (const Case& c : cases) {
    std::string name = std::string("u_") + c.step;
    SCOPED_TRACE(name);
    set_provision_step_hook([&](std::string_view step) {
      if (step == c.step) throw std::runtime_error(std::string("injected at ") + c.step);
    });
    Json result = create(full_request(name));
    EXPECT_EQ(result, (Json{{"success", false},
                            {"username", name},
                            {"error", std::string("injected at ") + c.step}}));
    EXPECT_EQ(pki_status(root(), name), "R");
    EXPECT_EQ(local_traces(name), std::vector<std::string>{});
    EXPECT_TRUE(nothing_left_on_nodes(name));
    EXPECT_EQ(creation_journal_names(), std::vector<std::string>{});
    std::vector<std::string> log = audit(name);
    std::vector<std::string> kinds;
    for (const auto& line : log) kinds.push_back(line.substr(0, line.find(' ')));
    std::vector<std::string> expected;
    if (c.audited) expected.push_back("CREATE");
    if (c.row_committed) expected.push_back("CREATE_FAILED");
    EXPECT_EQ(kinds, expected);
    if (c.row_committed) {
      EXPECT_TRUE(log.back().ends_with("| Main Admin | Failed to create user: injected at " +
                                       std::string(c.step)));
    }
  }
  // The wg1 peers that were added live were taken off again.
  std::vector<std::string> calls = wg_calls();
  std::size_t adds = 0, removes = 0;
  for (const auto& call : calls) {
    if (call.starts_with("set wg1 peer ") && call.ends_with(" remove"))
      ++removes;
    else if (call.starts_with("set wg1 peer "))
      ++adds;
  }
  EXPECT_EQ(adds, 4u);
  EXPECT_EQ(removes, adds);
  EXPECT_NE(root()
                .read("/panel.log")
                .find("ERROR provisioning u_profile: injected at profile. Cleaning up..."),
            std::string::npos);
}

TEST_P(UserProvisioningTest, FailuresOfTheScriptAndOfTheWg1PoolAreUndoneToo) {
  const std::string script = root().read("/root/openvpn.sh");
  struct Case {
    const char* name;
    std::string script;    // replaces the client script when not empty
    std::string settings;  // /root/settings.json when not empty
    std::string error;
    const char* pki;  // the client's status afterwards
  } cases[] = {
      {"s_fails", "#!/bin/sh\necho 'no PKI here' >&2\nexit 3\n", "",
       "OpenVPN client script failed: exit status 3: no PKI here", ""},
      {"s_no_profile", "#!/bin/sh\nexit 0\n", "", "OVPN file for s_no_profile not created.", ""},
      {"s_pool", "", R"({"wg1_subnet": "10.201.201.1/32"})",
       "Failed to generate WireGuard credentials", "R"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    root().write("/root/openvpn.sh", c.script.empty() ? script : c.script, 0700);
    root().write("/root/settings.json", c.settings.empty() ? "{}" : c.settings);
    Json result = create(full_request(c.name));
    EXPECT_EQ(result.value("error", ""), c.error);
    EXPECT_EQ(pki_status(root(), c.name), c.pki);
    EXPECT_EQ(local_traces(c.name), std::vector<std::string>{});
    EXPECT_TRUE(nothing_left_on_nodes(c.name));
  }
  EXPECT_NE(root().read("/panel.log").find("WireGuard IP Pool is FULL"), std::string::npos);
}

TEST_P(UserProvisioningTest, RefusalsChangeNothing) {
  int64_t full_id = 0;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::SubAdmin full;
    full.username = "full";
    full.max_users_limit = 1;
    core::sub_admins().insert(uow, full);
    core::User owned;
    owned.username = "owned";
    owned.sub_admin_id = full.id;
    core::users().insert(uow, owned);
    full_id = full.id;
  }));
  auto refused = [&](NewUserRequest r) {
    r.sync_secrets = false;
    return create(r).value("error", "");
  };
  NewUserRequest r = full_request("bob");
  r.sub_admin_id_to_assign = full_id;
  EXPECT_EQ(refused(r), "Sub-admin user limit exceeded");
  r = full_request("bad/name");
  EXPECT_EQ(refused(r),
            "Invalid username. Only letters, numbers, dot, underscore and hyphen are allowed.");
  const std::string l2tp_refusal =
      "Invalid L2TP password: quotes, colons and control characters are not allowed.";
  const std::string cisco_refusal =
      "Invalid Cisco password: quotes, colons and control characters are not allowed.";
  for (const auto& [l2tp, cisco, error] :
       std::vector<std::tuple<std::string, std::string, std::string>>{
           {"a:b", "", l2tp_refusal},
           {"ok", "q\"uote", cisco_refusal},
           // Longer than the 50-character columns.
           {std::string(51, 'x'), "", l2tp_refusal},
           {"ok", std::string(40, 'y') + std::string(11, 'z'), cisco_refusal},
       }) {
    r = full_request("bob");
    r.l2tp_password = l2tp;
    r.cisco_password = cisco;
    EXPECT_EQ(refused(r), error) << l2tp << " " << cisco;
  }
  EXPECT_EQ(local_traces("bob"), std::vector<std::string>{});
  EXPECT_EQ(pki_status(root(), "bob"), "");
  EXPECT_EQ(pki_status(root(), "bad/name"), "");
  // 50 characters fit (and a password of a protocol that is off is not checked).
  r = full_request("bob");
  r.l2tp_password = std::string(50, 'x');
  r.enable_cisco = false;
  r.cisco_password = "co:lon";
  r.sync_secrets = false;
  EXPECT_EQ(create(r)["success"], true);
  EXPECT_EQ(row("bob")->l2tp_password, std::string(50, 'x'));
  EXPECT_EQ(row("bob")->cisco_password, "co:lon");
}

// A writer that stores a user of the same owner, or sets the owner's quota flag, while the
// client script runs is seen by the check made with the insert.
TEST_P(UserProvisioningTest, WhatAnotherWriterDidMeanwhileIsCheckedAtTheInsert) {
  struct Case {
    std::string name;
    std::string meanwhile;  // "user" or "quota"
    bool quota_gates;
    std::string error;  // "" when created
  };
  const std::vector<Case> cases = {
      {"u1", "user", false, "Sub-admin user limit exceeded"},
      {"u2", "quota", true, "Quota exceeded."},
      // A main admin's creation for the sub-admin is not held by its quota.
      {"u3", "quota", false, ""},
      // The name itself, stored by a writer that is no creation: the database refuses the row,
      // and the reply says why in the system's words.
      {"u4", "name", false, "Username 'u4' already exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int64_t owner = 0;
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::SubAdmin sub;
      sub.username = "seller-" + c.name;
      sub.max_users_limit = 1;
      core::sub_admins().insert(uow, sub);
      owner = sub.id;
    }));
    set_provision_step_hook([&](std::string_view step) {
      if (step != "openvpn") return;
      ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
        if (c.meanwhile == "user" || c.meanwhile == "name") {
          core::User other;
          other.username = c.meanwhile == "name" ? c.name : "other-" + c.name;
          if (c.meanwhile == "user") other.sub_admin_id = owner;
          core::users().insert(uow, other);
        } else {
          db::execute(uow, "UPDATE sub_admin SET quota_exceeded = :on WHERE id = :id",
                      {{"on", true}, {"id", owner}});
        }
      }));
    });
    NewUserRequest r = full_request(c.name);
    r.sync_secrets = false;
    r.sub_admin_id_to_assign = owner;
    r.owner_quota_gates = c.quota_gates;
    Json result = create(r);
    set_provision_step_hook({});
    if (c.error.empty()) {
      EXPECT_EQ(result["success"], true) << result.dump();
      EXPECT_TRUE(row(c.name));
      continue;
    }
    EXPECT_EQ(result.value("error", ""), c.error);
    EXPECT_EQ(local_traces(c.name),
              c.meanwhile == "name" ? std::vector<std::string>{"row"} : std::vector<std::string>{});
    EXPECT_EQ(pki_status(root(), c.name), "R");
    if (c.meanwhile == "name") {
      EXPECT_NE(root().read("/panel.log").find("Database error while creating u4: "),
                std::string::npos);
    }
  }
}

TEST_P(UserProvisioningTest, ASubAdminGrantsOnlyWhatItMay) {
  int64_t sub_admin_id = 0;
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::SubAdmin sub;
    sub.username = "reseller";
    sub.allow_l2tp = false;
    sub.allow_wg1 = false;
    sub.allowed_wg_instances = R"(["wg2"])";
    sub.allowed_singbox_inbounds = R"(["tr"])";
    sub.allowed_servers = "[\"node_config_" + id_text(n2_) + "\"]";
    core::sub_admins().insert(uow, sub);
    sub_admin_id = sub.id;
  }));
  NewUserRequest r = full_request("carol");
  r.sub_admin_id_to_assign = sub_admin_id;
  r.l2tp_password = "in:valid";  // not checked: L2TP is taken away
  r.selected_nodes_ids = {" " + id_text(n2_), "x", id_text(n1_), id_text(n2_)};
  r.data_limit = 0;
  r.activation_type = "flexible_days";
  r.pending_days = 30;
  ASSERT_EQ(create(r)["success"], true);
  auto user = row("carol");
  ASSERT_TRUE(user.has_value());
  EXPECT_FALSE(user->enable_l2tp);
  EXPECT_EQ(user->l2tp_password, std::nullopt);
  EXPECT_FALSE(user->enable_wg1);
  EXPECT_EQ(user->allowed_wg_instances, R"(["wg2"])");
  EXPECT_EQ(user->allowed_singbox_inbounds, R"(["tr"])");
  EXPECT_EQ(user->allowed_nodes, " " + id_text(n2_) + "," + id_text(n2_));
  EXPECT_EQ(user->sub_admin_id, sub_admin_id);
  EXPECT_EQ(audit("carol"),
            (std::vector<std::string>{
                "CREATE | Sub-Admin: reseller | User 'carol' created. Max Clients: 2, Data Limit: "
                "Unlimited , Activation: flexible_days (30 days (flexible)), Nodes:  " +
                id_text(n2_) + "," + id_text(n2_) +
                ", L2TP: False, Cisco: True, WG1: False, sing-box: True, OpenVPN: True"}));
  EXPECT_EQ(local_traces("carol"),
            (std::vector<std::string>{"profile", "ccd", "row", "cisco", "wg2 store", "sing-box"}));
  // Only node 2 is the user's: the Cisco credential goes there alone.
  EXPECT_EQ(node_state(n1_, "carol"), (std::map<std::string, std::string>{}));
  EXPECT_EQ(node_state(n2_, "carol"),
            (std::map<std::string, std::string>{{"cisco", "add"}, {"wg2", "add"}}));
}

TEST_P(UserProvisioningTest, WithoutSecretSyncOrOpenvpnLessIsWritten) {
  NewUserRequest r = full_request("dan");
  r.sync_secrets = false;
  r.enable_openvpn = false;
  r.selected_wg_instances.reset();
  r.expiry_date = timeutil::DateTime{2025, 1, 31, 0, 0, 0, 0};
  ASSERT_EQ(create(r)["success"], true);
  // The client and profile are made all the same, but no per-client file.
  EXPECT_EQ(pki_status(root(), "dan"), "V");
  EXPECT_EQ(local_traces("dan"), (std::vector<std::string>{"profile", "row"}));
  EXPECT_EQ(row("dan")->allowed_wg_instances, R"(["wg1"])");
  EXPECT_NE(audit("dan").at(0).find("Activation: fixed_date (2025-01-31)"), std::string::npos);
  for (int64_t id : {n1_, n2_, n3_}) EXPECT_TRUE(agents_.at(id)->requests().empty());
}

TARVO_ON_BOTH_ENGINES(UserProvisioningTest);

}  // namespace
}  // namespace provisioning_pg
}  // namespace tarvo::users
