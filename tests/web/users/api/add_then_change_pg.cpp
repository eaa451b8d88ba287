// A user created over the REST API with L2TP, Cisco and WireGuard on and one node, then changed
// over the API before the creation's background sync reaches it (the sync worker is held until
// the change is made), on both engines, through the web application on loopback with a fake node
// agent on 127.0.234.x: once the sync has run, the node (as the commands its agent received leave
// it) and the main server's L2TP, Cisco and wg1 files hold the user as its row does after the
// change, or not at all once it is deleted.
#include <crypt.h>
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/api_user_fixture.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "users/batch_node_sync.hpp"
#include "users/cleanup.hpp"
#include "users/edit/user_edit.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/post_creation_sync.hpp"
#include "users/status.hpp"

namespace tarvo::app {
namespace add_then_change_pg {
namespace {

using nlohmann::json;
using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using testing::RouteReply;

constexpr const char* kPublicKey = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=";

// What the node holds of one user, as the commands its agent took leave it.
struct OnNode {
  std::optional<std::string> l2tp{};   // the password
  std::optional<std::string> cisco{};  // the password (the panel sends it in the clear)
  std::optional<std::string> wg1{};    // the peer's public key
  bool openvpn = false;                // enabled
  bool operator==(const OnNode&) const = default;
};

void PrintTo(const OnNode& state, std::ostream* out) {
  *out << "l2tp " << state.l2tp.value_or("-") << ", cisco " << state.cisco.value_or("-") << ", wg1 "
       << state.wg1.value_or("-") << ", openvpn " << (state.openvpn ? "on" : "off");
}

// The sync worker held until the gate opens (at the latest when the gate goes).
class Gate {
 public:
  explicit Gate(users::PostCreationSyncs& syncs) {
    syncs.post([held = opened_.get_future().share()] { held.wait(); });
  }
  ~Gate() { open(); }
  void open() {
    std::call_once(once_, [this] { opened_.set_value(); });
  }

 private:
  std::promise<void> opened_;
  std::once_flag once_;
};

class AddThenChangeTest : public testing::ApiUserTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  void SetUp() override {
    if (!tarvo::testing::have_openvpn_tools())
      GTEST_SKIP() << "easy-rsa or openvpn is not installed";
    ApiUserTest::SetUp();
    if (IsSkipped()) return;
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
    core::Node row;
    row.name = "edge";
    row.ip_address = case_address(234, 234, 0, 1);
    row.status = "online";
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    node_id_ = row.id;
    agent_ = std::make_unique<HttpServer>(
        [this](const HttpRequest& request) { return agent_reply(request); }, row.ip_address,
        nodes::AGENT_PORT);
  }
  void before_start() override {
    ApiUserTest::before_start();
    timeutil::use_system_clock();  // creations run on the system clock
    users::set_batch_sync_pause([](double) {});
    standins_->reply_to("wg", {"genkey"},
                        {.out = "YGoKDDLKQXlnWiiI+0IuhPg4enMbdIhwrhUCqYVBS2g=\n"});
    standins_->reply_to("wg", {"pubkey"}, {.out = std::string(kPublicKey) + "\n"});
  }
  void before_stop() override {
    users::set_batch_sync_pause({});
    agent_.reset();
  }

  // Every command confirmed; the commands are kept in the order they came.
  HttpReply agent_reply(const HttpRequest& request) {
    Json results = Json::array();
    if (request.method == "POST") {
      const Json commands = pyjson::loads(request.body).value("commands", Json::array());
      std::lock_guard guard(lock_);
      for (const Json& command : commands) {
        received_.push_back(command);
        results.push_back({{"success", true}, {"message", "done"}});
      }
    }
    return HttpReply::json(pyjson::dumps(Json{{"results", results}}));
  }

  OnNode on_node(const std::string& name) {
    OnNode state;
    std::lock_guard guard(lock_);
    for (const Json& command : received_) {
      if (command.value("username", "") != name) continue;
      const std::string kind = command.value("command", "");
      const std::string action = command.value("action", "");
      const bool removal = action == "delete" || action == "remove";
      auto text = [&](const char* key) {
        auto it = command.find(key);
        return it != command.end() && it->is_string() ? std::optional(it->get<std::string>())
                                                      : std::nullopt;
      };
      if (kind == "l2tp_single_action") state.l2tp = removal ? std::nullopt : text("password");
      if (kind == "cisco_single_action") state.cisco = removal ? std::nullopt : text("password");
      if (kind == "wg1_peer_action") state.wg1 = removal ? std::nullopt : text("public_key");
      if (kind == "enable_user") state.openvpn = true;
      if (kind == "disable_user" || kind == "delete_ccd") state.openvpn = false;
      if (kind == "upload_ccd" && text("content").value_or("").find("disable") != std::string::npos)
        state.openvpn = false;
      if (kind == "delete_user_completely") state = OnNode{};
    }
    return state;
  }
  // What the row asks of the node.
  OnNode wanted_on_node(const std::optional<core::User>& row) const {
    OnNode state;
    if (!row || !users::is_user_active(*row) ||
        !nodes::parse_allowed_node_ids(row->allowed_nodes).contains(node_id_)) {
      return state;
    }
    if (row->enable_l2tp) state.l2tp = row->l2tp_password;
    if (row->enable_cisco) state.cisco = row->cisco_password;
    if (row->enable_wg1) state.wg1 = row->wg1_public_key;
    state.openvpn = row->enable_openvpn;
    return state;
  }

  // The main server's line of the user in a credential file, without the name ("" when none).
  std::string local_line(const char* path, const std::string& start) {
    if (!root().exists(path)) return "";
    const std::string text = root().read(path);
    for (std::string_view line : pytext::splitlines(text)) {
      if (line.starts_with(start)) return std::string(line.substr(start.size()));
    }
    return "";
  }
  // Whether the main server holds the user's L2TP, Cisco and wg1 as the row asks.
  void expect_main_server_as(const std::string& name, const std::optional<core::User>& row) {
    const bool l2tp = row && row->enable_l2tp;
    EXPECT_EQ(local_line(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, "\"" + name + "\" l2tpd "),
              l2tp ? "\"" + row->l2tp_password.value_or("") + "\" *" : "");
    const std::string hash = local_line(l2tp_cisco::CISCO_OCPASSWD_PATH, name + ":*:");
    if (row && row->enable_cisco) {
      crypt_data data{};
      const char* made = ::crypt_r(row->cisco_password.value_or("").c_str(), hash.c_str(), &data);
      EXPECT_TRUE(made && hash == made) << "the Cisco line holds the row's password: " << hash;
    } else {
      EXPECT_EQ(hash, "");
    }
    const Json peers = pyjson::loads(root().read(wireguard::WG1_PEERS_DB));
    if (row && row->enable_wg1) {
      EXPECT_EQ(peers.value(name, Json::object()).value("public_key", ""), row->wg1_public_key);
    } else {
      EXPECT_FALSE(peers.contains(name)) << pyjson::dumps(peers);
    }
  }

  std::optional<core::User> row(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }

  int64_t node_id_ = 0;
  std::unique_ptr<HttpServer> agent_;
  std::mutex lock_;
  std::vector<Json> received_;
};

TEST_P(AddThenChangeTest, TheCreationsSyncLeavesTheUserAsTheLaterChangeMadeIt) {
  struct Case {
    const char* name;
    const char* method;
    json body;  // null: none
  };
  const std::vector<Case> cases = {
      {"ciscooff", "PUT", {{"enable_cisco", false}}},
      {"l2tpoff", "PUT", {{"enable_l2tp", false}}},
      {"wgoff", "PUT", {{"enable_wg1", false}}},
      {"nodeaway", "PUT", {{"nodes", json::array()}}},
      {"deleted", "DELETE", nullptr},
      {"newcisco", "PUT", {{"cisco_password", "Cisco-New-9"}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Gate gate(web_->post_creation_syncs());
    const json creation = {{"username", c.name},          {"enable_l2tp", true},
                           {"l2tp_password", "L2tp-1"},   {"enable_cisco", true},
                           {"cisco_password", "Cisco-1"}, {"enable_wg1", true},
                           {"nodes", {node_id_}}};
    RouteReply created = api("POST", "/api/v1/users", kMainKey, creation.dump());
    ASSERT_EQ(created.status, 200) << created.body;
    ASSERT_EQ(created.json.value("created_users", json()), json({c.name})) << created.body;

    RouteReply changed =
        c.body.is_null()
            ? api(c.method, std::string("/api/v1/users/") + c.name, kMainKey, "", "")
            : api(c.method, std::string("/api/v1/users/") + c.name, kMainKey, c.body.dump());
    ASSERT_EQ(changed.status, 200) << changed.body;
    EXPECT_EQ(changed.json.value("success", false), true) << changed.body;
    ASSERT_TRUE(tarvo::testing::eventually(
        [] {
          return users::user_cleanups_in_flight() == 0 && users::edit_reprovisions_in_flight() == 0;
        },
        std::chrono::seconds(60)));

    gate.open();
    web_->post_creation_syncs().drain();
    const std::optional<core::User> now = row(c.name);
    EXPECT_EQ(now.has_value(), std::string(c.method) != "DELETE");
    EXPECT_EQ(on_node(c.name), wanted_on_node(now)) << "the node, then what the row asks";
    expect_main_server_as(c.name, now);
  }
}

TARVO_ON_BOTH_ENGINES(AddThenChangeTest);

}  // namespace
}  // namespace add_then_change_pg
}  // namespace tarvo::app
