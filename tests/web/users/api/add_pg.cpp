// The REST API's user creation on both engines: the web application behind the real HTTP server
// on loopback, a main-admin key from the settings and sub-admins' keys, the real creation
// service with a throw-away OpenVPN PKI under a temporary root, and fake node agents on
// 127.0.200.x receiving the background sync.
#include <gtest/gtest.h>
#include <soci/postgresql/soci-postgresql.h>
#include <soci/soci.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <functional>
#include <memory>
#include <mutex>
#include <regex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "support/http_server.hpp"
#include "support/user_route_fixture.hpp"
#include "users/batch_node_sync.hpp"
#include "users/openvpn_client.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/provisioning.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using testing::RouteReply;

// Sends creations to POST /api/v1/users and checks the reply, the stored rows, the audit lines and
// the commands that reach the nodes. ApiAddUserTest holds the request and lookup helpers, and
// ApiAddUserOutageTest adds ways to cut the panel off from PostgreSQL. Tests steer a creation
// through the provisioning step hook, which is shared by the process and has to be cleared after
// use. The node sync runs after the reply, so a test drains its queue before it reads an agent or
// a secrets file.
constexpr const char* kMainKey = "main-key";

// Runs `writers` requests at once, each `request(i)` on a thread of its own; every creation
// waits after its client script until `writers` scripts have run (or `wait` has passed), so
// that the requests meet at the insert. The replies in order.
std::vector<RouteReply> at_once(int writers, std::chrono::seconds wait,
                                const std::function<RouteReply(int)>& request) {
  // Guards the counter of finished scripts. It lives on this stack frame together with the
  // condition variable, so the hook that uses them must not outlast this call.
  std::mutex lock;
  std::condition_variable arrived;
  int scripts = 0;
  users::set_provision_step_hook([&](std::string_view step) {
    // Other steps pass straight through, so the requests are held at one place only.
    if (step != "openvpn") return;
    std::unique_lock guard(lock);
    ++scripts;
    arrived.notify_all();
    // The condition stays true once enough scripts have run, so later ones do not wait. With three
    // writers of five users each, the first three scripts hold for each other and the rest pass.
    // The timeout covers a request that was refused earlier and does not arrive at all.
    arrived.wait_for(guard, wait, [&] { return scripts >= writers; });
  });
  // Sized before the threads start, so that each thread writes its own element and nothing is
  // moved in memory meanwhile.
  std::vector<RouteReply> replies(writers);
  std::vector<std::thread> threads;
  for (int i = 0; i < writers; ++i) threads.emplace_back([&, i] { replies[i] = request(i); });
  // All requests must have ended before the hook is removed and the variables it refers to go
  // away.
  for (std::thread& thread : threads) thread.join();
  users::set_provision_step_hook({});
  return replies;
}

// Keeps the fake agents and the helpers that the API tests share. Tests seed rows directly in the
// database and use the HTTP route only for what they examine.
class ApiAddUserTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    timeutil::use_system_clock();  // creations run on the system clock
    // The first key has to match kMainKey, which is the default key of every request here. The
    // second is known but switched off, for the refusal of an inactive key.
    root().write("/root/settings.json", R"({"api_keys": [{"key": "main-key", "is_active": true},
                                                         {"key": "old-key", "is_active": false}]})");
    // The batch sync then goes on without waiting.
    users::set_batch_sync_pause([](double) {});
  }
  void before_stop() override {
    // Clears a hook that a failed ASSERT may have left behind, before the remaining syncs are
    // waited for.
    users::set_provision_step_hook({});
    // The queued syncs talk to the fake agents, so they must finish before the agents are
    // destroyed on the next line.
    web_->post_creation_syncs().drain();
    agents_.clear();
    users::set_batch_sync_pause({});
  }

  // POST /api/v1/users with `body` and the key (no header when empty).
  RouteReply create(const std::string& body, const std::string& key = kMainKey,
                    const std::string& type = "application/json") {
    httpclient::Request request;
    request.method = "POST";
    request.url = base() + "/api/v1/users";
    request.body = body;
    request.headers.add("Content-Type", type);
    // An empty key sends no header at all, which is a different case from a wrong key and is
    // refused by another check.
    if (!key.empty()) request.headers.add("X-API-KEY", key);
    // The reply comes after the creations have run, and a bulk of 100 users makes a certificate
    // for each, so the read timeout is generous.
    request.read_timeout = std::chrono::seconds(300);
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    // The json field stays null when the body is not JSON, while the raw body is kept for the
    // failure messages.
    if (auto parsed = response.json()) out.json = json(*parsed);
    return out;
  }
  // For bodies that are valid JSON. Broken ones go to create() as text.
  RouteReply create_json(const json& body, const std::string& key = kMainKey) {
    return create(body.dump(), key);
  }

  void users_of(std::optional<int64_t> owner, const std::string& prefix, int first, int count) {
    std::vector<core::User> rows(count);
    for (int i = 0; i < count; ++i) {
      char name[64];
      // Pads the number to three digits, the form the bulk creation gives its names: prefix "s"
      // from 1 with 8 rows gives "s001" to "s008". The buffer holds names of up to 63 characters.
      std::snprintf(name, sizeof name, "%s%03d", prefix.c_str(), first + i);
      rows[i].username = name;
      rows[i].sub_admin_id = owner;
    }
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert_many(uow, rows); }));
  }
  // Counts across all owners, so the number also shows a user stored under the wrong one.
  int64_t user_count() {
    db::UnitOfWork uow(database());
    return core::users().count(uow);
  }
  // An empty result means that no such user is stored. Tests that read through it without a check
  // depend on the creation having succeeded.
  std::optional<core::User> row(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }
  // The "CREATE" audit lines of a user: {performed_by, details}, oldest first.
  std::vector<std::pair<std::string, std::string>> create_lines(const std::string& name) {
    db::UnitOfWork uow(database());
    // A creation over the API leaves two such lines, first the one of the creation itself and then
    // the API's own, so tests tell them apart by position. A line without details is given as
    // empty text.
    std::vector<std::pair<std::string, std::string>> out;
    for (const core::UserLog& line :
         core::user_logs().select(uow, "WHERE username = :u AND action_type = :a ORDER BY id",
                                  {{"u", name}, {"a", std::string("CREATE")}})) {
      out.emplace_back(line.performed_by, line.details.value_or(""));
    }
    return out;
  }
  // An online node whose fake agent records every batch; `seen` gets each batch's commands as
  // it arrives and says how long the reply waits.
  using Seen = std::function<std::chrono::milliseconds(const Json& commands)>;
  int64_t node(int k, Seen seen = {}) {
    core::Node row;
    row.name = "n" + std::to_string(k);
    row.ip_address = case_address(200, 200, k, 3);
    row.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    // The handler keeps its own copy of `seen` and calls it while it serves a request. A callback
    // that writes to a test's variables therefore needs a lock.
    agents_.push_back(std::make_unique<HttpServer>(
        [seen](const HttpRequest& request) {
          HttpReply reply = HttpReply::json(R"({"results": []})");
          // Requests that are not a POST carry no batch of commands and are answered without a
          // delay.
          if (seen && request.method == "POST") {
            // The returned time holds back this one reply, which lets a test keep a push open
            // while it queues another.
            reply.delay = seen(pyjson::loads(request.body).at("commands"));
          }
          return reply;
        },
        row.ip_address, nodes::AGENT_PORT));
    return row.id;
  }
  // "<command> <username>" of every command an agent received, in order.
  static std::vector<std::string> sent_to(const HttpServer& agent) {
    // Flattens the batches into one list and keeps the order, so a test can check both the order
    // of the users and that of the commands for each user.
    std::vector<std::string> out;
    for (const HttpRequest& request : agent.requests()) {
      if (request.method != "POST") continue;  // the status asked after the creation
      const Json batch = pyjson::loads(request.body);
      for (const Json& command : batch.at("commands")) {
        out.push_back(command.value("command", "") + " " + command.value("username", ""));
      }
    }
    return out;
  }

  // Filled by node() in call order, so entry 0 is the agent of the node created first.
  std::vector<std::unique_ptr<HttpServer>> agents_;
};

// Two tables cover the refusals: requests that a check turns down, and values of the wrong type or
// form. Afterwards the number of users must be unchanged.
TEST_P(ApiAddUserTest, RefusalsAnswerWithTheirStatusAndCreateNothing) {
  // With 8 of 10 users, a bulk of three would make 11 and is refused.
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) { s.max_users_limit = 10; });
  ASSERT_NO_FATAL_FAILURE(users_of(shop, "s", 1, 8));
  const std::string shop_key = sub_admin_key(shop);
  const std::string full_key =
      sub_admin_key(sub_admin("full", [](core::SubAdmin& s) { s.quota_exceeded = true; }));
  const std::string zero_key =
      sub_admin_key(sub_admin("zero", [](core::SubAdmin& s) { s.max_users_limit = 0; }));
  const std::string closed_key =
      sub_admin_key(sub_admin("closed", [](core::SubAdmin& s) { s.is_active = false; }));
  ASSERT_NO_FATAL_FAILURE(users_of(std::nullopt, "bob", 0, 1));  // "bob000"
  // Taken once all seeded users are stored, for the comparison at the end.
  const int64_t before = user_count();

  const std::string most = "Maximum 300 users allowed per bulk creation.";
  const std::string csrf = "CSRF token missing or invalid. Please refresh the page.";
  const std::string required = "pending_activation_days is required for flexible_days.";
  const std::string range = "pending_activation_days must be between 1 and 365.";
  struct Case {
    std::string body;
    std::string key;
    int status;
    std::string message;
  };
  // Some cases show which check comes first. A bulk of 301 gets the maximum message even with the
  // shop's key, whose own limit is far lower. A bulk_count of 0 or -4 is not a bulk, so the
  // missing username is reported. A prefix of 62 characters with a number of three digits makes
  // 65, one more than a name may have.
  const std::vector<Case> cases = {
      // Without a key, the CSRF refusal comes first; a key the panel does not know, or whose
      // owner is switched off, is told so by the key guard.
      {R"({"username": "a"})", "", 403, csrf},
      {R"({"username": "a"})", "old-key", 403, "Invalid or inactive API key"},
      {R"({"username": "a"})", closed_key, 403, "Associated sub-admin account is disabled."},
      {"{}", kMainKey, 400, "Request body must be JSON"},
      {"{\"username\": ", kMainKey, 400, "Request body must be JSON"},
      {"[]", kMainKey, 400, "Request body must be JSON"},
      {"0", shop_key, 400, "Request body must be JSON"},
      {R"({"bulk_count": 301})", shop_key, 400, most},
      {R"({"bulk_count": 301})", kMainKey, 400, most},
      {R"({"bulk_count": 3})", shop_key, 403,
       "User limit exceeded. You have 8 users. Max allowed: 10. Cannot create 3 more."},
      {R"({"username": "a"})", zero_key, 403,
       "User limit exceeded. You have 0 users. Max allowed: 0. Cannot create 1 more."},
      {R"({"username": "a"})", full_key, 403, "Quota exceeded."},
      {R"({"username": "a", "max_clients": "2.5"})", kMainKey, 400,
       "max_clients must be a valid integer."},
      {R"({"username": "a", "max_clients": null})", kMainKey, 400,
       "max_clients must be a valid integer."},
      {R"({"username": "a", "max_clients": 0})", kMainKey, 400, "max_clients must be at least 1."},
      {R"({"username": "a", "max_clients": false})", kMainKey, 400,
       "max_clients must be a valid integer."},
      {R"({"username": "a", "max_clients": 1.5})", kMainKey, 400,
       "max_clients must be a valid integer."},
      {R"({"username": "a", "data_limit": 10.555})", kMainKey, 400,
       "data_limit cannot have more than 2 decimal places."},
      {R"({"username": "a", "data_limit": -1})", kMainKey, 400,
       "data_limit must be a positive number (e.g. 10 or 0.5)."},
      {R"({"username": "a", "activation_type": "Flexible_Days"})", kMainKey, 400, required},
      {R"({"username": "a", "activation_type": "flexible_days", "pending_activation_days": null})",
       kMainKey, 400, required},
      {R"({"username": "a", "activation_type": "flexible_days", "pending_activation_days": "x"})",
       kMainKey, 400, "pending_activation_days must be an integer."},
      {R"({"username": "a", "activation_type": "flexible_days", "pending_activation_days": 0})",
       kMainKey, 400, range},
      {R"({"username": "a", "activation_type": "flexible_days", "pending_activation_days": 1.5})",
       kMainKey, 400, "pending_activation_days must be an integer."},
      {R"({"username": "a", "activation_type": "FLEXIBLE_DAYS", "pending_activation_days": 366})",
       kMainKey, 400, range},
      {R"({"username": "a", "expiry_date_str": "2025-02-30"})", kMainKey, 400,
       "Invalid date format. Use YYYY-MM-DD"},
      {R"({"bulk_count": 2, "bulk_prefix": "a b"})", kMainKey, 400,
       "Prefix must contain only English letters, numbers, underscore and hyphen."},
      {R"({"bulk_count": 0})", kMainKey, 400, "Username is required."},
      {R"({"bulk_count": -4, "username": ""})", kMainKey, 400, "Username is required."},
      {R"({"username": ")" + std::string(65, 'a') + R"("})", kMainKey, 400,
       "Username must be at most 64 characters."},
      {R"({"username": "-a"})", kMainKey, 400, "Username must not start with a hyphen."},
      {R"({"bulk_count": 2, "bulk_prefix": ")" + std::string(62, 'a') + R"("})", kMainKey, 400,
       "Prefix is too long: with its numbers the names would be longer than 64 characters."},
      {R"({"username": " bob"})", kMainKey, 400,
       "Username must contain only English letters, numbers, underscore and hyphen."},
      {R"({"username": "bob000"})", kMainKey, 400, "Username 'bob000' already exists."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body + " with '" + c.key + "'");
    RouteReply reply = create(c.body, c.key);
    EXPECT_EQ(reply.status, c.status);
    // The whole object is compared, so an extra field in a refusal fails the test too.
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", c.message}}));
  }
  // A value of a type or form that no check covers is the client's own error: 400 naming the
  // field, without the conversion's text.
  const std::vector<std::pair<std::string, std::string>> mistyped = {
      {R"([1])", "the body must be a JSON object"},
      {R"({"bulk_count": "x"})", "bulk_count must be a whole number"},
      {R"({"bulk_count": "1.5"})", "bulk_count must be a whole number"},
      {R"({"username": 7})", "username must be text"},
      {R"({"username": "a", "notes": 5})", "notes must be text"},
      {R"({"username": "a", "nodes": null})", "nodes must be a list of node ids"},
      {R"({"username": "a", "nodes": "all"})", "nodes must be a list of node ids"},
      {R"({"username": "a", "nodes": {"1": 1}})", "nodes must be a list of node ids"},
      {R"({"username": "a", "nodes": [7]})",
       "nodes must be a list of node ids: no node has the id 7"},
      {R"({"bulk_count": 1.5})", "bulk_count must be a whole number"},
      {R"({"bulk_count": true})", "bulk_count must be a whole number"},
      {R"({"username": "a", "enable_openvpn": "x7"})", "enable_openvpn must be true or false"},
      {R"({"username": "a", "enable_l2tp": 2})", "enable_l2tp must be true or false"},
      {R"({"username": "a", "enable_wg1": [true]})", "enable_wg1 must be true or false"},
      {R"({"username": "a", "cisco_password": [1]})", "cisco_password must be text"},
      {R"({"username": "a", "l2tp_password": true})", "l2tp_password must be text"},
      {R"({"username": "a", "data_limit_unit": ["MB"]})", "data_limit_unit must be text"},
      {R"({"username": "a", "wg_instances": "wg2"})", "wg_instances must be a list of names"},
      {R"({"username": "a", "selected_singbox_inbounds": [{"tag": "x"}]})",
       "selected_singbox_inbounds must be a list of names"},
      {R"({"username": "a", "expiry_days": "tomorrow"})",
       "expiry_days must be a whole number of days"},
      {R"({"username": "a", "expiry_days": "1.5"})", "expiry_days must be a whole number of days"},
      {R"({"username": "a", "expiry_days": 1.5})", "expiry_days must be a whole number of days"},
      {R"({"username": "a", "expiry_days": 99999999})",
       "expiry_days must be a whole number of days that ends before the year 10000"},
      {R"({"username": "a", "expiry_days": 3000000})",
       "expiry_days must be a whole number of days that ends before the year 10000"},
      {R"({"username": "a", "expiry_date_str": 20250101})", "expiry_date_str must be text"},
      {R"({"username": "a", "activation_type": 1})", "activation_type must be text"},
      {R"({"username": "a", "sub_admin_id": "shop"})", "sub_admin_id must be a whole number"},
      {R"({"username": "a", "sub_admin_id": 1.5})", "sub_admin_id must be a whole number"},
      {R"({"username": "a", "sub_admin_id": 99999})",
       "sub_admin_id must be the id of an existing sub-admin"},
  };
  // All of these use the main admin's key, so no limit of a sub-admin can answer first. The two
  // large expiry_days values are whole numbers but end too late: 3000000 days are about 8213
  // years, which leads past the year 9999.
  for (const auto& [body, message] : mistyped) {
    SCOPED_TRACE(body);
    RouteReply reply = create(body);
    EXPECT_EQ(reply.status, 400);
    EXPECT_EQ(reply.json, json({{"success", false}, {"message", message}}));
  }
  // A form body is refused for its content type, although the key is valid.
  EXPECT_EQ(create("username=a", kMainKey, "application/x-www-form-urlencoded").status, 415);
  EXPECT_EQ(create("{", kMainKey).status, 400);
  EXPECT_EQ(user_count(), before);
  // The name was part of a refused body and of its message. Neither may reach the panel's log.
  EXPECT_EQ(panel_log().find("bob000"), std::string::npos) << "no body is logged";
}

// Follows three creations from the request to the nodes: a main admin's user, a numbered bulk and
// a sub-admin's renamed user. The command lists at the end depend on all three, including their
// order.
TEST_P(ApiAddUserTest, CreatesWithTheScriptAuditsTwiceAndSyncsInTheBackground) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  const int64_t x = node(0);
  const int64_t y = node(1);
  const std::string xs = std::to_string(x);
  const std::string ys = std::to_string(y);
  // The seller may use node x only and may not grant Cisco. The third request asks for more than
  // that, to show that the excess is dropped and not refused.
  const int64_t seller_id = sub_admin("seller", [&](core::SubAdmin& s) {
    s.allowed_servers = "[\"node_config_" + xs + "\"]";
    s.allow_cisco = false;
  });
  const std::string seller_key = sub_admin_key(seller_id);

  // One user of the main admin, with every value read the API's way.
  RouteReply single = create_json(json{{"username", "alice"},
                                       {"max_clients", "2"},
                                       {"data_limit", 10},
                                       {"notes", "  vip  "},
                                       {"nodes", {x, ys}},
                                       {"expiry_date_str", "2031-2-3"},
                                       {"expiry_days", 5},
                                       {"enable_l2tp", 1},
                                       {"l2tp_password", "Pw-alice1"},
                                       {"enable_singbox", "off"},
                                       {"enable_openvpn", "yes"}});
  ASSERT_EQ(single.status, 200) << single.body;
  EXPECT_EQ(single.json, json({{"success", true},
                               {"message", "1 user(s) created successfully."},
                               {"created_users", {"alice"}}}));
  std::optional<core::User> alice = row("alice");
  ASSERT_TRUE(alice);
  // The number was sent as the text "2" and is stored as 2.
  EXPECT_EQ(alice->max_clients, 2);
  EXPECT_EQ(alice->notes, "vip");
  // One id was sent as a number and the other as text. Both are accepted and stored in the order
  // given.
  EXPECT_EQ(alice->allowed_nodes, xs + "," + ys);
  EXPECT_TRUE(alice->enable_l2tp);
  EXPECT_FALSE(alice->enable_singbox) << "a switch word reads as the edit reads it";
  EXPECT_TRUE(alice->enable_openvpn);
  // The request carries both an expiry date and a number of days, and the date wins. It is also
  // accepted without leading zeros: "2031-2-3" becomes the start of 2031-02-03.
  EXPECT_EQ(timeutil::strftime(*alice->expiry_date, "%Y-%m-%d %H:%M"), "2031-02-03 00:00");
  EXPECT_TRUE(root().exists("/root/ovpnfiles/alice.ovpn"));
  const auto lines = create_lines("alice");
  // An ASSERT, because the lines below index both entries.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "Main Admin");
  EXPECT_EQ(lines[1].first, "API (Main Admin)");
  // The line repeats the switches as the client wrote them, so L2TP shows 1, sing-box off and
  // OpenVPN yes, while Cisco and WG1, which were not sent, show False. The data limit of 10
  // appears as 10.0 GB.
  EXPECT_EQ(lines[1].second,
            "User 'alice' created via API. Max Clients: 2, Data Limit: 10.0 GB, Activation: "
            "fixed_date (2031-02-03), Nodes: " +
                xs + "," + ys + ", L2TP: 1, Cisco: False, WG1: False, sing-box: off, OpenVPN: yes");

  // A bulk counting on from the highest number after its prefix, flexible, unlimited.
  ASSERT_NO_FATAL_FAILURE(users_of(std::nullopt, "shop", 1, 7));
  RouteReply bulk = create_json(json{{"bulk_count", 2},
                                     {"bulk_prefix", " shop "},
                                     {"username", "ignored"},
                                     {"data_limit", "0"},
                                     {"activation_type", "Flexible_Days"},
                                     {"pending_activation_days", "30"},
                                     {"expiry_date_str", "2031-01-01"},
                                     {"nodes", {xs}}});
  ASSERT_EQ(bulk.status, 200) << bulk.body;
  // The username sent along has no effect on a bulk, and the prefix is used without its spaces.
  EXPECT_EQ(bulk.json["created_users"], json({"shop008", "shop009"}));
  // Flexible activation stores no end yet, even though the request also named a date.
  EXPECT_FALSE(row("shop008")->expiry_date);
  // A limit of 0 reads as Unlimited with no unit after it, which leaves the space before the
  // comma. OpenVPN was not sent and is on by default.
  EXPECT_EQ(create_lines("shop009").at(1).second,
            "User 'shop009' created via API. Max Clients: 1, Data Limit: Unlimited , Activation: "
            "flexible_days (30 days (flexible)), Nodes: " +
                xs + ", L2TP: False, Cisco: False, WG1: False, sing-box: False, OpenVPN: True");

  // A sub-admin's taken name is renamed; its sync is narrowed to what it may grant.
  RouteReply renamed = create_json(json{{"username", "alice"},
                                        {"sub_admin_id", 999},
                                        {"nodes", {xs, ys}},
                                        {"enable_l2tp", true},
                                        {"l2tp_password", "Pw-seller1"},
                                        {"enable_cisco", true},
                                        {"cisco_password", "Cp-seller1"},
                                        {"expiry_days", "1"}},
                                   seller_key);
  ASSERT_EQ(renamed.status, 200) << renamed.body;
  ASSERT_EQ(renamed.json["created_users"].size(), 1u);
  const std::string new_name = renamed.json["created_users"][0];
  // The five letters of "alice" and three added characters.
  ASSERT_EQ(new_name.size(), 8u);
  EXPECT_TRUE(new_name.starts_with("alice")) << new_name;
  EXPECT_EQ(renamed.json["message"],
            "1 user(s) created successfully. Note: the requested username was already taken, so "
            "it was created as '" +
                new_name + "' instead.");
  std::optional<core::User> theirs = row(new_name);
  ASSERT_TRUE(theirs);
  // The request named the owner 999. With a sub-admin's key that field is not used: the user
  // belongs to the key's owner, and the unknown id is not refused either.
  EXPECT_EQ(theirs->sub_admin_id, seller_id);
  ASSERT_TRUE(theirs->expiry_date) << "a text is read as its number of days";
  // One day ahead of the request, so still in the future when this line runs.
  EXPECT_GT(*theirs->expiry_date, timeutil::now_local());
  EXPECT_EQ(create_lines(new_name).at(1).first, "API (Sub-Admin: seller)");

  // The secrets file and the agents are complete only after the queued syncs of all three requests
  // have run.
  web_->post_creation_syncs().drain();
  const std::string chap = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH);
  EXPECT_NE(chap.find("\"alice\" l2tpd \"Pw-alice1\""), std::string::npos) << chap;
  EXPECT_NE(chap.find("\"" + new_name + "\" l2tpd \"Pw-seller1\""), std::string::npos);
  EXPECT_FALSE(root().exists(l2tp_cisco::CISCO_OCPASSWD_PATH)) << "the seller may not grant Cisco";
  // The syncs run in the order of the requests. Within one user the L2TP command comes first, then
  // the profile and the client settings, and the enabling last. The shop users have no L2TP and
  // start with the profile.
  EXPECT_EQ(
      sent_to(*agents_[0]),
      (std::vector<std::string>{
          "l2tp_single_action alice", "upload_ovpn alice", "upload_ccd alice", "enable_user alice",
          "upload_ovpn shop008", "upload_ccd shop008", "enable_user shop008", "upload_ovpn shop009",
          "upload_ccd shop009", "enable_user shop009", "l2tp_single_action " + new_name,
          "upload_ovpn " + new_name, "upload_ccd " + new_name, "enable_user " + new_name}));
  // The bulk chose node x only and the seller may not use y, which leaves alice alone here.
  EXPECT_EQ(sent_to(*agents_[1]),
            (std::vector<std::string>{"l2tp_single_action alice", "upload_ovpn alice",
                                      "upload_ccd alice", "enable_user alice"}))
      << "the seller's sync reaches only its allowed node";
  // All L2TP passwords in this test begin with "Pw-", so one search covers them.
  EXPECT_EQ(panel_log().find("Pw-"), std::string::npos) << "no secret is logged";
}

// A user whose expiry has already come (a negative number of days, or the text 0: the moment
// of the request) is stored as the tick's expiry check leaves one: disabled with its reason, a
// far-off end and the same audit line, and given no access on the server or the nodes.
TEST_P(ApiAddUserTest, AUserCreatedAlreadyExpiredIsStoredDisabledWithoutAccess) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  const int64_t x = node(0);
  struct Case {
    const char* name;
    // Held as JSON so that one case can send a number and the other a text.
    json days;
  } cases[] = {{"late", -1}, {"lapsed", "0"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = create_json(json{{"username", c.name},
                                        {"expiry_days", c.days},
                                        {"nodes", {x}},
                                        {"enable_l2tp", true},
                                        {"l2tp_password", "Pw-late1"},
                                        {"enable_cisco", true},
                                        {"cisco_password", "Cp-late1"}});
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["created_users"], json({c.name}));
    std::optional<core::User> user = row(c.name);
    ASSERT_TRUE(user);
    ASSERT_TRUE(user->expiry_date);
    // Read after the reply, so even the end set to the moment of the request lies at or before it.
    const timeutil::DateTime now = timeutil::now_local();
    EXPECT_LE(*user->expiry_date, now);
    EXPECT_EQ(user->disable_reason, "EXPIRED");
    ASSERT_TRUE(user->disabled_until);
    // The exact end depends on when the request ran, so the check asks only for more than 3649
    // days, almost ten years, from now.
    EXPECT_GT(*user->disabled_until, timeutil::add_days(now, 3649));
    EXPECT_EQ(user->l2tp_password, "Pw-late1") << "kept for an enable";
    // Without its client settings file the user has no entry on the OpenVPN server, which is part
    // of having no access.
    EXPECT_FALSE(root().exists(users::openvpn_client_files(c.name).ccd_file));

    db::UnitOfWork uow(database());
    std::vector<core::UserLog> disables =
        core::user_logs().select(uow, "WHERE username = :u AND action_type = :a",
                                 {{"u", std::string(c.name)}, {"a", std::string("AUTO_DISABLE")}});
    // Exactly one line: a second would mean that the disabling was recorded twice.
    ASSERT_EQ(disables.size(), 1u);
    EXPECT_EQ(disables[0].details, "User disabled due to EXPIRED. Expiry date: " +
                                       timeutil::strftime(*user->expiry_date, "%Y-%m-%d"));
    EXPECT_EQ(disables[0].old_value, std::nullopt);
    EXPECT_EQ(disables[0].new_value, "EXPIRED");
    EXPECT_EQ(disables[0].performed_by, "System");
  }
  web_->post_creation_syncs().drain();
  // A file that was never written counts as not holding the text, so the checks work whether or
  // not anything created it.
  auto holds = [&](const char* path, const std::string& text) {
    return root().exists(path) && root().read(path).find(text) != std::string::npos;
  };
  EXPECT_FALSE(holds(l2tp_cisco::L2TP_CHAP_SECRETS_PATH, "Pw-late1"));
  EXPECT_FALSE(holds(l2tp_cisco::CISCO_OCPASSWD_PATH, "late:"));
  EXPECT_FALSE(holds(l2tp_cisco::CISCO_OCPASSWD_PATH, "lapsed:"));
  // The creations named node x, so an empty list shows that the sync left both expired users out.
  EXPECT_EQ(sent_to(*agents_[0]), std::vector<std::string>{}) << "nothing reaches the node";
}

// The same failure is placed in a single creation, in a whole bulk and in one user of a bulk,
// because each has its own message. The node's agent is read only at the end, so commands for a
// failed user of the first two requests would show there as well.
TEST_P(ApiAddUserTest, FailedCreationsAreListedAndOnlyCreatedUsersAreAuditedAndSynced) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  const int64_t x = node(0);

  // One name whose creation fails: that one failure, no audit line, no sync.
  users::set_provision_step_hook([](std::string_view step) {
    if (step == "profile") throw std::runtime_error("disk full");
  });
  RouteReply none = create_json(json{{"username", "solo"}, {"nodes", {x}}});
  EXPECT_EQ(none.status, 200);
  // A comparison of the whole object, so there is no created_users field when nothing was created.
  EXPECT_EQ(none.json, json({{"success", false},
                             {"message", "Failed to create the user. Error: solo (disk full)"}}));
  // A batch of which none is made.
  RouteReply all = create_json(json{{"bulk_count", 2}, {"bulk_prefix", "gone"}});
  users::set_provision_step_hook({});
  EXPECT_EQ(all.status, 200);
  // Each failure is listed with its own reason, in the order of the names.
  EXPECT_EQ(all.json.value("message", ""),
            "Failed to create all users. Errors: gone001 (disk full), gone002 (disk full)");
  EXPECT_TRUE(create_lines("solo").empty());

  // One of three fails after its profile: the others are created, audited and synced.
  std::atomic<int> profiles{0};
  std::string failed;
  users::set_provision_step_hook([&](std::string_view step) {
    if (step == "profile" && ++profiles == 2) throw std::runtime_error("disk full");
  });
  RouteReply some = create_json(json{{"bulk_count", 3}, {"bulk_prefix", "vpn"}, {"nodes", {x}}});
  users::set_provision_step_hook({});
  ASSERT_EQ(some.status, 200) << some.body;
  // The reply decides which names count as created, as the failing one is not fixed. The rows,
  // audit lines and node commands are then held against it.
  std::vector<std::string> made = some.json["created_users"];
  ASSERT_EQ(made.size(), 2u);
  for (const char* name : {"vpn001", "vpn002", "vpn003"}) {
    // Three names were asked for and two were made, so exactly one is left over here.
    if (std::find(made.begin(), made.end(), name) == made.end()) failed = name;
  }
  EXPECT_EQ(some.json["message"],
            "2 user(s) created successfully. Failed to create: " + failed + " (disk full)");
  EXPECT_FALSE(row(failed));
  EXPECT_TRUE(create_lines(failed).empty());
  web_->post_creation_syncs().drain();
  std::vector<std::string> enabled;
  for (const std::string& line : sent_to(*agents_[0])) {
    // The prefix "enable_user " has twelve characters, and what follows is the name.
    if (line.starts_with("enable_user ")) enabled.push_back(line.substr(12));
  }
  // Compares the order too: the users reach the node in the order in which the reply lists them.
  EXPECT_EQ(enabled, made);
}

// Shows that the syncs of two requests do not overlap, by holding the answer to the first one and
// measuring when the second begins.
TEST_P(ApiAddUserTest, ASecondRequestsSyncWaitsForTheFirstOnesBatchPush) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  // The first request's batch push is answered after kHold; the second request's sync, queued
  // meanwhile, may reach the agent only once that answer is in.
  constexpr auto kHold = std::chrono::milliseconds(2000);
  using Clock = std::chrono::steady_clock;
  // The agent's handler fills the list on its own thread, so both that code and the checks at the
  // end take this lock.
  std::mutex lock;
  std::vector<std::pair<std::string, Clock::time_point>> arrivals;
  const int64_t x = node(0, [&](const Json& commands) {
    // A batch is known by its first command. The L2TP command and the uploads arrive in separate
    // requests, so each user gives two entries.
    std::string first =
        commands.at(0).value("command", "") + " " + commands.at(0).value("username", "");
    std::lock_guard guard(lock);
    arrivals.emplace_back(first, Clock::now());
    // Only the first user's upload batch is held back. The other batches are answered at once, so
    // a gap in the times has one cause.
    return first == "upload_ovpn first" ? kHold : std::chrono::milliseconds(0);
  });
  // The replies do not wait for the sync, so the second creation is queued while the first user's
  // push may still be open.
  for (const char* name : {"first", "second"}) {
    RouteReply reply = create_json(json{{"username", name},
                                        {"enable_l2tp", true},
                                        {"l2tp_password", std::string("Pw-") + name},
                                        {"nodes", {x}}});
    ASSERT_EQ(reply.status, 200) << reply.body;
  }
  // Must come before the lock is taken: the handler needs it to record the remaining batches.
  web_->post_creation_syncs().drain();
  std::lock_guard guard(lock);
  ASSERT_EQ(arrivals.size(), 4u);
  std::vector<std::string> order;
  for (const auto& arrival : arrivals) order.push_back(arrival.first);
  EXPECT_EQ(order, (std::vector<std::string>{"l2tp_single_action first", "upload_ovpn first",
                                             "l2tp_single_action second", "upload_ovpn second"}));
  // Entry 1 is the held push and entry 2 the first command of the next sync. A gap shorter than
  // two seconds would mean that it did not wait for the answer.
  EXPECT_GE(arrivals[2].second - arrivals[1].second, kHold);
  std::string chap = root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH);
  // The secrets file was written in the same order as the syncs ran.
  EXPECT_LT(chap.find("\"first\""), chap.find("\"second\""));
}

TEST_P(ApiAddUserTest, ParallelCreatesOfASubAdminStopAtItsLimit) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  // Three places for eight requests, and no user of this sub-admin exists at the start.
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) { s.max_users_limit = 3; });
  const std::string key = sub_admin_key(shop);
  constexpr int kWriters = 8;
  // All of them pass the first checks and meet at the insert.
  std::vector<RouteReply> replies = at_once(kWriters, std::chrono::seconds(20), [&](int i) {
    return create_json(json{{"username", "p" + std::to_string(i)}}, key);
  });

  int created = 0;
  for (int i = 0; i < kWriters; ++i) {
    const std::string name = "p" + std::to_string(i);
    SCOPED_TRACE(name + ": " + replies[i].body);
    // The names differ, so nothing but the limit can refuse a request. A created user must have
    // its profile on disk.
    if (replies[i].json.value("success", false)) {
      ++created;
      EXPECT_TRUE(root().exists("/root/ovpnfiles/" + name + ".ovpn"));
      continue;
    }
    // A request that passed the first check and found the limit reached at the insert: a handled
    // failure with status 200.
    const bool late = replies[i].status == 200 &&
                      replies[i].json["message"] == "Failed to create the user. Error: " + name +
                                                        " (Sub-admin user limit exceeded)";
    // A request that came so late that the first check already saw the limit reached, and was
    // refused with 403.
    const bool early = replies[i].status == 403 &&
                       replies[i].json.value("message", "").starts_with("User limit exceeded.");
    EXPECT_TRUE(late || early);
    // Either way the loser leaves neither a row nor a profile, although its client script may
    // already have run.
    EXPECT_FALSE(row(name));
    EXPECT_FALSE(root().exists("/root/ovpnfiles/" + name + ".ovpn"));
  }
  // Exactly three: more would break the limit, and fewer would mean that the requests had refused
  // each other without need.
  EXPECT_EQ(created, 3);
  db::UnitOfWork uow(database());
  EXPECT_EQ(core::count_users_of(uow, shop), 3);
}

// Three bulk creations of the same prefix at once pick the same names: each name is created
// once, with its own valid certificate, and the others are told so in the system's words.
TEST_P(ApiAddUserTest, ParallelBulkCreatesOfOnePrefixCreateEachNameOnce) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  constexpr int kWriters = 3;
  // The requests' first creations wait for each other, so that the three requests overlap.
  std::vector<RouteReply> replies = at_once(kWriters, std::chrono::seconds(5), [&](int) {
    return create_json(json{{"bulk_count", 5}, {"bulk_prefix", "cc"}});
  });

  // A multiset, so that a name reported as created by two requests is counted twice.
  std::multiset<std::string> created;
  for (const RouteReply& reply : replies) {
    SCOPED_TRACE(reply.body);
    EXPECT_EQ(reply.status, 200);
    // Such words would come from the text of a database error, and the reply must not pass that
    // on.
    for (const char* statement : {"INSERT", "SELECT", "ERROR", "executing"}) {
      EXPECT_EQ(reply.body.find(statement), std::string::npos);
    }
    for (const auto& name : reply.json.value("created_users", json::array())) {
      created.insert(name.get<std::string>());
    }
    const std::string message = reply.json.value("message", "");
    // Picks each failure out of the message, with the name in the first group and the reason in
    // the second: "cc001 (Username 'cc001' already exists.)" gives cc001 and the sentence after
    // it.
    const std::regex failure(R"((cc\d+) \(([^)]*)\))");
    for (std::sregex_iterator it(message.begin(), message.end(), failure), last; it != last; ++it) {
      EXPECT_EQ((*it)[2].str(), "Username '" + (*it)[1].str() + "' already exists.");
    }
  }
  // Fifteen creations were asked for and five names came out, because the requests overlapped and
  // chose the same ones. A request that started after the others had finished would have counted
  // on from cc005.
  EXPECT_EQ(created.size(), 5u);
  EXPECT_EQ(std::set<std::string>(created.begin(), created.end()).size(), 5u);
  for (const std::string& name : created) {
    // V marks a valid certificate in the PKI's index. A losing request that cleaned up after
    // itself must not have revoked or removed the winner's.
    EXPECT_EQ(tarvo::testing::pki_status(root(), name), "V") << name;
    EXPECT_TRUE(root().exists("/root/ovpnfiles/" + name + ".ovpn")) << name;
  }
  EXPECT_EQ(user_count(), 5);
}

// Creations while the server ends the panel's connections or refuses new ones, on the real
// server: the stand-in for a restart or an outage is the server's own pg_terminate_backend and
// ALLOW_CONNECTIONS, run past the panel's pool.
class ApiAddUserOutageTest : public ApiAddUserTest {
 protected:
  // Runs `sql` on the server's own database; the first value it reads, when it reads one.
  int on_server(const std::string& sql) {
    // Connects to the server's own database, because the panel's may be refusing connections at
    // that moment.
    db::PgParams admin = database().options().pg;
    admin.dbname = "postgres";
    soci::session session(soci::postgresql, db::pg_conninfo(admin));
    // Stays at -1 when the statement returns no row, as ALTER DATABASE does not.
    int value = -1;
    session << sql, soci::into(value);
    return value;
  }
  // The server ends every connection of the panel's database (a restart, an administrator);
  // with `refusing`, it takes no new ones either until allow_connections(). The pool may open new
  // ones at once: the wait is for the old ones to be gone.
  void server_closes_connections(bool refusing = false) {
    const std::string name = database().options().pg.dbname;
    // New connections are refused before the old ones are ended. The other way round, the pool
    // could connect again in between.
    if (refusing) on_server("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
    db::PgParams admin = database().options().pg;
    admin.dbname = "postgres";
    soci::session session(soci::postgresql, db::pg_conninfo(admin));
    std::string pids;
    // string_agg gives NULL when there is no connection at all, and SOCI needs an indicator to
    // read a NULL without throwing.
    soci::indicator none = soci::i_ok;
    session << "SELECT string_agg(pid::text, ',') FROM pg_stat_activity WHERE datname = '" + name +
                   "'",
        soci::into(pids, none);
    if (none == soci::i_null || pids.empty()) return;
    // Names the old backends by their process ids, so that connections the pool opens meanwhile
    // are neither ended nor waited for.
    const std::string old = " FROM pg_stat_activity WHERE pid IN (" + pids + ")";
    // The call only signals the backends, and they end a little later. That is why the next
    // statement waits until none of them is listed.
    on_server("SELECT pg_terminate_backend(pid)" + old);
    EXPECT_TRUE(
        tarvo::testing::eventually([&] { return on_server("SELECT COUNT(*)" + old) == 0; }));
  }
  // A form sent by a page's script (which asks for JSON) with the main admin's session.
  RouteReply page_script(const std::string& path, const testing::Fields& form) {
    httpclient::Request request;
    request.method = "POST";
    request.url = base() + path;
    request.body = httpclient::form_encode(form);
    request.headers.add("Content-Type", kForm);
    request.headers.add("X-CSRFToken", kToken);
    // This header marks the request as a script's, and the outage must then be answered in JSON.
    // call() sends the same form as a page would and gets a readable page.
    request.headers.add("X-Requested-With", "XMLHttpRequest");
    request.headers.add("Cookie", cookie(admin()));
    httpclient::Response response = client_.send(request);
    RouteReply out{response.status, "", nullptr, response.body, nullptr};
    if (auto parsed = response.json()) out.json = json(*parsed);
    return out;
  }
  // Needed after server_closes_connections(true) before the test itself reads the panel's database
  // again.
  void allow_connections() {
    on_server("ALTER DATABASE " + database().options().pg.dbname + " ALLOW_CONNECTIONS true");
  }
};

// The database goes away right after the creation stored the user and its first line: the
// reply waits for the database to come back, answers what happened and writes the API's line.
TEST_P(ApiAddUserOutageTest, ACreationStoredRightBeforeAnOutageIsAnsweredAndAudited) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  // Copied up front because the hook and the helper thread both use it while the request is
  // running.
  const std::string name = database().options().pg.dbname;
  users::set_provision_step_hook([&](std::string_view step) {
    // At this step the user and the first audit line are stored, so what is left is the API's own
    // line and the reply.
    if (step != "audit") return;
    // Refusing comes before ending the connections, so the panel cannot simply connect again.
    on_server("ALTER DATABASE " + name + " ALLOW_CONNECTIONS false");
    on_server("SELECT pg_terminate_backend(pid) FROM pg_stat_activity WHERE datname = '" + name +
              "'");
  });
  // Waits until the panel has noticed the outage and logged it, and only then opens the database.
  // Opening it sooner could let the request through without meeting the outage.
  std::thread back([&] {
    EXPECT_TRUE(tarvo::testing::eventually(
        [&] {
          return root().read("/panel.log").find("The database cannot be reached") !=
                 std::string::npos;
        },
        std::chrono::seconds(60), std::chrono::milliseconds(10)));
    on_server("ALTER DATABASE " + name + " ALLOW_CONNECTIONS true");
  });
  RouteReply reply = create_json(json{{"username", "carol"}});
  // Joined before the lines below read the database, so that connections are allowed again by
  // then.
  back.join();
  users::set_provision_step_hook({});
  EXPECT_EQ(reply.status, 200) << reply.body;
  EXPECT_EQ(reply.json, json({{"success", true},
                              {"message", "1 user(s) created successfully."},
                              {"created_users", {"carol"}}}));
  const auto lines = create_lines("carol");
  // Two lines and no more: waiting and trying again must not write either of them twice.
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "Main Admin");
  EXPECT_EQ(lines[1].first, "API (Main Admin)");
}

TEST_P(ApiAddUserOutageTest, TheCreateLineIsWrittenWhenTheCommitsConnectionDiesAfterIt) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  users::set_provision_step_hook([&](std::string_view step) {
    // The connections are ended right after the row was stored, but new ones are accepted. The
    // audit line therefore has to be written over a fresh connection.
    if (step == "row") server_closes_connections();
  });
  RouteReply reply = create_json(json{{"username", "dora"}});
  users::set_provision_step_hook({});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // The lost connection must not turn a stored user into a reported failure.
  EXPECT_EQ(reply.json.value("created_users", json()), json({"dora"})) << reply.body;
  const auto lines = create_lines("dora");
  ASSERT_EQ(lines.size(), 2u);
  EXPECT_EQ(lines[0].first, "Main Admin");
  EXPECT_EQ(lines[1].first, "API (Main Admin)");
}

TEST_P(ApiAddUserOutageTest, ABulkAfterTheServerClosedThePoolsConnectionsIsCreatedWhole) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  // The pool holds connections of earlier requests.
  ASSERT_EQ(create_json(json{{"bulk_count", 6}, {"bulk_prefix", "warm"}}).status, 200);
  // The test means something only if several idle connections have gone stale, so it stops here
  // when there is at most one.
  ASSERT_GT(database().idle_connections(), 1u);
  server_closes_connections();
  RouteReply reply = create_json(json{{"bulk_count", 100}, {"bulk_prefix", "bb"}});
  EXPECT_EQ(reply.status, 200) << reply.body;
  // A stale connection that failed a single creation would change this message, since failed names
  // are listed in it.
  EXPECT_EQ(reply.json.value("message", ""), "100 user(s) created successfully.") << reply.body;
  EXPECT_EQ(reply.json.value("created_users", json::array()).size(), 100u);
  // The six users from before and the hundred new ones.
  EXPECT_EQ(user_count(), 106);
}

TEST_P(ApiAddUserOutageTest, CreationsWhileTheDatabaseCannotBeReachedAnswer503) {
  const json outage = {{"success", false},
                       {"message", "The database cannot be reached; try again in a minute."}};
  // Refusing stays on for the whole table, so each request meets a database that does not come
  // back.
  server_closes_connections(/*refusing=*/true);
  struct Case {
    const char* name;
    std::function<RouteReply()> request;
    // Tells whether the caller expects JSON. The page form gets the same sentence inside a page.
    bool json;
  } cases[] = {
      {"API, one user",
       [&] {
         return create_json(json{{"username", "erin"}});
       },
       true},
      {"API, bulk",
       [&] {
         return create_json(json{{"bulk_count", 3}});
       },
       true},
      {"page script",
       [&] {
         return page_script("/add_user", {{"username", "erin"}});
       },
       true},
      {"page form",
       [&] {
         return call("POST", "/add_user", admin(), {{"username", "erin"}});
       },
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = c.request();
    EXPECT_EQ(reply.status, 503) << reply.body;
    if (c.json) {
      EXPECT_EQ(reply.json, outage) << reply.body;
    } else {
      EXPECT_NE(reply.body.find("The database cannot be reached; try again in a minute."),
                std::string::npos)
          << reply.body;
    }
    // Pieces of driver or server error texts, which must not show in any of the four answers.
    for (const char* driver : {"server closed", "Cannot", "connection", "Internal Server Error"}) {
      EXPECT_EQ(reply.body.find(driver), std::string::npos) << driver;
    }
  }
  // The count on the next line needs the database again. It must be zero: a refused creation may
  // not be stored later.
  allow_connections();
  EXPECT_EQ(user_count(), 0);
}

TARVO_ON_BOTH_ENGINES(ApiAddUserTest);
// Only PostgreSQL has a server that can end or refuse connections. The suite runs its own tests
// alone, not those of the fixture it derives from.
INSTANTIATE_TEST_SUITE_P(Engines, ApiAddUserOutageTest, ::testing::Values(db::Engine::postgres),
                         tarvo::testing::engine_name);

}  // namespace
}  // namespace tarvo::app
