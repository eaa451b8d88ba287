// The bulk delete route on both engines: the panel's web application behind the real HTTP server
// on loopback, signed-in sessions of the main admin and sub-admins, recording stand-ins for the
// host tools, and for the clean-up a real easy-rsa PKI with `gen-crl`, real credential files,
// peer stores, client files and `xargs`, and fake node agents on 127.0.228.1-3 (SQLite) and
// 127.0.228.101-103 (PostgreSQL).
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <map>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/tools.hpp"
#include "support/user_history_rows.hpp"
#include "support/user_route_fixture.hpp"
#include "users/bulk_delete_task.hpp"
#include "users/cleanup_names.hpp"
#include "users/crl_backlog.hpp"
#include "users/openvpn_client.hpp"
#include "users/openvpn_script_pki.hpp"

namespace tarvo::app {
namespace {

using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using testing::RouteReply;

// The limit cases below set byte counters as multiples of this, so a limit of 10 GB is reached by
// 5 * kGiB down plus 5 * kGiB up, exactly 10737418240 bytes.
constexpr int64_t kGiB = 1073741824;
constexpr const char* kAliceWg1 = "gO6YZT2MmnAQWLW+fuueZXcIOUIbU9JYQwU7C/2AcjI=";
constexpr const char* kCarolWg1 = "5Dor+UQC9F+tUqdkwXqd4T2c6RhSHIxsvSpbdxlgmA8=";

class BulkDeleteUsersTest : public testing::UserRouteTest {
 protected:
  std::vector<std::string> tools() override { return session_tools(); }
  // The order matters. The hook goes first, so no later clean-up call runs a test's lambda. Then
  // the work still in flight is waited for, because it may yet post to the agents, and only after
  // that are the agents destroyed.
  void before_stop() override {
    users::set_bulk_delete_call_hook({});
    EXPECT_TRUE(finished());
    agents_.clear();
  }
  // Polls the count of running clean-ups for up to 60 seconds and gives false if it has not come
  // down to zero by then, so callers have to check the result.
  static bool finished() {
    return tarvo::testing::eventually([] { return users::bulk_delete_work_in_flight() == 0; },
                                      std::chrono::seconds(60));
  }

  // The content type is a parameter so that a case can send a valid JSON body under a type the
  // route turns down.
  RouteReply bulk(const Json& session, const std::string& body,
                  const std::string& type = "application/json") {
    return send("POST", "/bulk_delete_users", session, body, type);
  }
  static Json reply(bool success, const std::string& message) {
    return Json({{"message", message}, {"success", success}});
  }
  // Reads the table afresh in its own unit of work. The rows come sorted by username, so expected
  // lists in the tests have to be written in alphabetical order.
  std::vector<std::string> names_left() {
    db::UnitOfWork uow(database());
    std::vector<std::string> names;
    for (const core::User& row : core::users().select(uow, "ORDER BY username")) {
      names.push_back(row.username);
    }
    return names;
  }

  std::string address(int k) const {
    return "127.0.228." + std::to_string((engine() == db::Engine::sqlite ? 1 : 101) + k);
  }
  // A node row at address k with an agent answering there.
  int64_t node(int k, const std::string& status) {
    // The agent is started whatever the status says. An "offline" node would therefore answer if
    // called, and a request count of zero shows that it was passed over, not that it could not be
    // reached.
    core::Node row;
    row.name = "n" + std::to_string(k);
    row.ip_address = address(k);
    row.status = status;
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    // The new server is built before the map slot lets go of an old one, so each k is for one call
    // per test: a second call would put two servers on one address and port.
    agents_[k] = std::make_unique<HttpServer>(
        [](const HttpRequest&) { return HttpReply::json(R"({"results": [{"success": true}]})"); },
        address(k), nodes::AGENT_PORT);
    // The insert fills in the id, which tests need for instance() and for the revocation backlog
    // checks.
    return row.id;
  }
  void instance(const std::string& name, const std::vector<int64_t>& nodes) {
    // A failed ASSERT here leaves only this helper, not the calling test; the test then goes on
    // with the failure recorded.
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::WireGuardInstance row;
      row.name = name;
      // Each instance gets the same port and subnet. The tests tell instances apart by name and by
      // the servers they are tied to.
      row.port = 51827;
      row.subnet = "10.77.0.0/24";
      core::wireguard_instances().insert(uow, row);
      for (int64_t id : nodes) {
        // A node is tied to an instance by the text "node_" and its row id, so a node with id 7 is
        // stored as "node_7".
        core::wireguard_servers().add(uow, row.id, "node_" + std::to_string(id));
      }
    }));
  }
  // The command batches agent k was sent on /api/execute_commands.
  std::vector<Json> batches(int k) const {
    // One element per request, holding that request's whole command list in order. Comparing with
    // a one-element vector thus checks both the content and that nothing was sent twice. The at()
    // throws if no agent was started at k.
    std::vector<Json> out;
    for (const HttpRequest& request : agents_.at(k)->requests()) {
      if (request.path == "/api/execute_commands") {
        out.push_back(pyjson::loads(request.body).at("commands"));
      }
    }
    return out;
  }
  // The revocation lists agent k was sent (the command objects).
  std::vector<Json> revocation_pushes(int k) const {
    std::vector<Json> out;
    for (const HttpRequest& request : agents_.at(k)->requests()) {
      // Requests with no body are passed over before parsing, since an empty text is not JSON.
      if (request.path != "/" || request.body.empty()) continue;
      const Json body = pyjson::loads(request.body);
      // The default "" lets bodies without a top-level "command", such as those carrying a
      // "commands" list, fall through without throwing.
      if (body.value("command", "") == "sync_revocation") out.push_back(body);
    }
    return out;
  }
  // How many times agent k was sent each instance's whole peer list.
  std::map<std::string, int> instance_pushes(int k) const {
    std::map<std::string, int> out;
    for (const HttpRequest& request : agents_.at(k)->requests()) {
      if (request.path != "/") continue;
      const Json body = pyjson::loads(request.body);
      if (!body.contains("commands")) continue;
      for (const Json& command : body.at("commands")) {
        // Counts commands, not requests: two syncs of one instance inside a single request count
        // as 2. Instances never pushed have no entry, so comparing whole maps also catches a push
        // to an instance that should have had none.
        if (command.at("command") == "wg_instance_sync_peers") ++out[command.at("instance")];
      }
    }
    return out;
  }
  // Matches the whole recorded line, arguments included, and tells only that it ran at least once;
  // neither order nor count is checked.
  bool ran(const std::string& line) const {
    for (const std::string& seen : standins_->lines()) {
      if (seen == line) return true;
    }
    return false;
  }

  // Keyed by the k of address(). The servers keep their received requests, so they have to live
  // until the test has read them.
  std::map<int, std::unique_ptr<HttpServer>> agents_;
};

// The user "off" is what a "disabled" request would delete. Several refused cases send just that
// request, so one that got through would show up as a missing name at the end.
TEST_P(BulkDeleteUsersTest, RefusalsAndEmptySelectionsChangeNothing) {
  user("off", std::nullopt, [](core::User& u) { u.disabled_until = timeutil::now_local(); });
  struct Case {
    const char* name;
    Json session;
    std::string body;
    std::string type;
    int status;
    Json json;  // null: not looked at
  };
  const Json viewer = {{"logged_in", true}, {"user_role", "viewer"}};
  // The cases part along two lines. A missing, null, empty or zero type gives 400, while 1 or
  // "all" counts as given, matches no user and gives 200. A body that cannot be parsed gives 400,
  // while valid JSON that is not an object, such as a list or null, gives 500.
  const Case cases[] = {
      {"signed out", Json::object(), R"({"delete_type": "disabled"})", "application/json", 302,
       nullptr},
      {"another role", viewer, R"({"delete_type": "disabled"})", "application/json", 403,
       reply(false, "Permission denied.")},
      {"no type", admin(), "{}", "application/json", 400,
       reply(false, "Delete type not specified.")},
      {"null type", admin(), R"({"delete_type": null})", "application/json", 400,
       reply(false, "Delete type not specified.")},
      {"empty type", admin(), R"({"delete_type": ""})", "application/json", 400,
       reply(false, "Delete type not specified.")},
      {"zero type", admin(), R"({"delete_type": 0})", "application/json", 400,
       reply(false, "Delete type not specified.")},
      {"another type", admin(), R"({"delete_type": "all"})", "application/json", 200,
       reply(true, "No users found matching criteria.")},
      {"a number as type", admin(), R"({"delete_type": 1})", "application/json", 200,
       reply(true, "No users found matching criteria.")},
      {"nobody expired", admin(), R"({"delete_type": "expired"})", "application/json", 200,
       reply(true, "No users found matching criteria.")},
      {"not JSON", admin(), R"({"delete_type": "disabled"})", "text/plain", 415, nullptr},
      {"broken JSON", admin(), R"({"delete_type": )", "application/json", 400, nullptr},
      {"a list", admin(), R"(["disabled"])", "application/json", 500, nullptr},
      {"null", admin(), "null", "application/json", 500, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply got = bulk(c.session, c.body, c.type);
    EXPECT_EQ(got.status, c.status) << got.body;
    if (c.status == 302) {
      EXPECT_EQ(got.location, "/login");
    }
    if (!c.json.is_null()) {
      EXPECT_EQ(got.in_order(), c.json);
    }
  }
  // Checked once after all the cases: the row is still there, and no clean-up was started even by
  // the requests answered with 200.
  EXPECT_EQ(names_left(), std::vector<std::string>{"off"});
  EXPECT_EQ(users::bulk_delete_work_in_flight(), 0);
}

// Each user sits on one edge of the selection, and the names say which. The requests run in
// sequence on the same rows, so every expected list builds on the deletions before it.
TEST_P(BulkDeleteUsersTest, SelectionEdgesAndScopes) {
  // Taken once, so that all the dates below are measured from the same instant.
  const timeutil::DateTime now = timeutil::now_local();
  int64_t shop = sub_admin("shop");
  int64_t mart = sub_admin("mart");
  auto limit = [](double amount, const char* unit, std::optional<int64_t> down,
                  std::optional<int64_t> up) {
    // Captures by value because the returned function is called after limit() has returned and its
    // parameters are gone.
    return [=](core::User& u) {
      u.data_limit = amount;
      u.data_limit_unit = unit;
      u.download_bytes = down;
      u.upload_bytes = up;
    };
  };
  // An expiry at the very instant counts as expired, while the next user, one second later, stays.
  user("exp_now", std::nullopt, [&](core::User& u) { u.expiry_date = now; });
  user("exp_later", std::nullopt,
       [&](core::User& u) { u.expiry_date = timeutil::add_seconds(now, 1); });
  // Used up to the byte: 5 GiB + 5 GiB equals 10 GB, so this user goes. The next one is a single
  // byte short and stays.
  user("gb_exact", std::nullopt, limit(10, "GB", 5 * kGiB, 5 * kGiB));
  user("gb_short", std::nullopt, limit(10, "GB", 5 * kGiB, 5 * kGiB - 1));
  // 500 MB is 500 * 1048576 = 524288000 bytes, so the limit is just reached by download alone.
  user("mb_exact", std::nullopt, limit(500, "MB", 524288000, 0));
  // A null counter counts as zero and does not keep the user out: 0 + 2 GiB reaches 2 GB.
  user("null_down", std::nullopt, limit(2, "GB", std::nullopt, 2 * kGiB));
  // With 100 GiB used, this user would go if the 1 were read as GB or MB. It stays.
  user("odd_unit", std::nullopt, limit(1, "TB", 100 * kGiB, 0));
  // Has a pending activation and no expiry date set here, and is not taken as expired.
  user("flexible", std::nullopt, [](core::User& u) {
    u.activation_type = "flexible_days";
    u.pending_activation_days = 30;
  });
  // This user and the next have a disabled_until on either side of now. Both count as disabled, so
  // a date being set decides, not whether it has passed.
  user("off_past", std::nullopt, [&](core::User& u) {
    u.disabled_until = timeutil::add_seconds(now, -3600);
    u.disable_reason = "MANUAL";
  });
  user("off_future", std::nullopt, [&](core::User& u) {
    u.disabled_until = timeutil::add_days(now, 3650);
    u.disable_reason = "SUB_ADMIN_QUOTA";
  });
  user("shop_exp", shop, [&](core::User& u) { u.expiry_date = now; });
  user("shop_off", shop, [&](core::User& u) { u.disabled_until = now; });
  user("shop_ok", shop);
  user("mart_exp", mart, [&](core::User& u) { u.expiry_date = now; });

  // The four are exp_now, gb_exact, mb_exact and null_down. shop_exp and mart_exp are expired too
  // but belong to sub-admins, and the main admin's request leaves them.
  EXPECT_EQ(bulk(admin(), R"({"delete_type": "expired"})").in_order(),
            reply(true, "Process started. 4 users are being deleted in background."));
  EXPECT_EQ(names_left(), (std::vector<std::string>{"exp_later", "flexible", "gb_short", "mart_exp",
                                                    "odd_unit", "off_future", "off_past",
                                                    "shop_exp", "shop_off", "shop_ok"}));
  // off_past and off_future; shop_off is disabled as well but has an owner.
  EXPECT_EQ(bulk(admin(), R"({"delete_type": "disabled"})").in_order(),
            reply(true, "Process started. 2 users are being deleted in background."));
  // Only shop_exp: a sub-admin's request reaches its own users, so mart_exp outlives it.
  EXPECT_EQ(bulk(seller(shop, "shop"), R"({"delete_type": "expired"})").in_order(),
            reply(true, "Process started. 1 users are being deleted in background."));
  EXPECT_EQ(names_left(), (std::vector<std::string>{"exp_later", "flexible", "gb_short", "mart_exp",
                                                    "odd_unit", "shop_off", "shop_ok"}));
  EXPECT_EQ(bulk(seller(shop, "shop"), R"({"delete_type": "disabled"})").json["message"],
            "Process started. 1 users are being deleted in background.");
  // The same request again finds nobody, as the rows were already gone when the first one was
  // answered.
  EXPECT_EQ(bulk(seller(shop, "shop"), R"({"delete_type": "disabled"})").json["message"],
            "No users found matching criteria.");
  EXPECT_EQ(names_left(), (std::vector<std::string>{"exp_later", "flexible", "gb_short", "mart_exp",
                                                    "odd_unit", "shop_ok"}));
}

TEST_P(BulkDeleteUsersTest, RowsGoInOneCommitAndTheReplyComesBeforeTheCleanUp) {
  user("d1", std::nullopt, [](core::User& u) { u.disabled_until = timeutil::now_local(); });
  user("d2", std::nullopt, [](core::User& u) { u.disabled_until = timeutil::now_local(); });
  user("keep");
  // History for the kept user as well, so the test can tell deleting by user from emptying the
  // tables.
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    testing::add_user_history(uow, reload("d1"), 1, 2, 2);
    testing::add_user_history(uow, reload("d2"), 0, 0, 1);
    testing::add_user_history(uow, reload("keep"), 1, 1, 1);
  }));
  // Read before the delete, since afterwards there is no row to take the id from and held_rows()
  // needs it to look for leftovers.
  const int64_t d1 = reload("d1").id;
  // Puts a real line in the secrets file, which serves as the sign of whether the clean-up has
  // touched the server yet.
  ASSERT_TRUE(l2tp_cisco::manage_l2tp_user_local_single("d1", "pw", "add"));
  // The clean-up waits at its first call until the test lets it go.
  std::promise<void> go;
  // A shared future because the hook's lambda captures it by copy, which a plain future does not
  // allow.
  std::shared_future<void> gate = go.get_future().share();
  users::set_bulk_delete_call_hook([gate](std::string_view call, const std::string&) {
    if (call == "_batch_revoke_main_server") gate.wait();
  });

  // This reply arrives while the gate is still shut. If the route waited for the clean-up, the
  // call would hang here, since the gate is opened only further down.
  EXPECT_EQ(bulk(admin(), R"({"delete_type": "disabled"})").in_order(),
            reply(true, "Process started. 2 users are being deleted in background."));
  testing::HeldRows gone = testing::held_rows(database(), "d1", d1);
  EXPECT_FALSE(gone.row);
  EXPECT_EQ(gone.tickets + gone.replies + gone.devices, 0);
  // No audit line for the deletion: the user's old line stays and nothing is added.
  EXPECT_EQ(gone.logs.size(), 1u);
  testing::HeldRows kept = testing::held_rows(database(), "keep", reload("keep").id);
  EXPECT_EQ(kept.tickets + kept.replies + kept.devices, 3);
  {
    // Counts over the whole tables, which also covers d2, whose rows are not looked up by name
    // above.
    db::UnitOfWork uow(database());
    EXPECT_EQ(core::user_hwids().count(uow), 1);
    EXPECT_EQ(core::user_logs().count(uow), 2);
  }
  // Nothing on the server touched yet; the names stay taken meanwhile.
  EXPECT_NE(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("\"d1\""), std::string::npos);
  // Row gone but name still held: a new d1 created now could otherwise lose its fresh credentials
  // to the old one's clean-up.
  EXPECT_TRUE(users::name_under_cleanup("d1"));
  // One for two deleted users: the count is of runs, not of users.
  EXPECT_EQ(users::bulk_delete_work_in_flight(), 1);

  // Has to come before finished(), which would otherwise wait out its full time on the blocked
  // clean-up. The future stays ready from here on, so a later wait in the hook returns at once.
  go.set_value();
  EXPECT_TRUE(finished());
  EXPECT_EQ(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("\"d1\""), std::string::npos);
  EXPECT_FALSE(users::name_under_cleanup("d1"));
  EXPECT_NE(panel_log().find("Background bulk delete finished."), std::string::npos);
}

TEST_P(BulkDeleteUsersTest, TheCleanUpReachesEveryServerPastACallThatRaises) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is missing";
  // A fatal failure inside the helper would only leave the helper; this wrapper ends the test too,
  // as nothing below makes sense without the PKI.
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  // All three get the same certificate, credential lines and files. Only alice and bob are
  // disabled later, so carol is the control that shows the clean-up removes by name.
  for (const char* name : {"alice", "bob", "carol"}) {
    ASSERT_TRUE(users::add_openvpn_client(users::openvpn_client_files(name)).ok()) << name;
    ASSERT_TRUE(l2tp_cisco::manage_l2tp_user_local_single(name, "pw", "add"));
    ASSERT_TRUE(l2tp_cisco::manage_cisco_user_local_single(name, "pw", "add"));
    root().write(std::string("/root/ovpnfiles/") + name + ".ovpn", "client\n");
    root().write(std::string("/etc/openvpn/server/ccd/") + name, "");
  }
  root().write(wireguard::WG1_BASE, "[Interface]\nPrivateKey = x\n");
  const Json wg1_peers = {{"alice", {{"public_key", kAliceWg1}, {"allowed_ip", "10.201.0.5/32"}}},
                          {"carol", {{"public_key", kCarolWg1}, {"allowed_ip", "10.201.0.7/32"}}}};
  root().write(wireguard::WG1_PEERS_DB, pyjson::dumps(wg1_peers));
  // The key values are placeholders: the checks on these stores look only at which names remain.
  auto peer = [](const char* address) {
    return Json{{"private_key", "p"}, {"public_key", "k"}, {"allowed_ip", address}};
  };
  root().write("/etc/wireguard/wg7_peers.json", pyjson::dumps(Json{{"alice", peer("10.77.0.5")},
                                                                   {"bob", peer("10.77.0.6")},
                                                                   {"carol", peer("10.77.0.7")}}));
  // Bob is the only peer here, so removing him has to leave an empty but readable store.
  root().write("/etc/wireguard/wg8_peers.json", pyjson::dumps(Json{{"bob", peer("10.77.0.6")}}));
  int64_t a = node(0, "online");
  int64_t b = node(1, "online");
  int64_t c = node(2, "offline");
  // wg7 is on all three nodes and wg8 on the first only, so the pushes expected at each node
  // differ.
  instance("wg7", {a, b, c});
  instance("wg8", {a});
  const timeutil::DateTime now = timeutil::now_local();
  // The only one of the two deleted users with a wg1 key, so a wg1 peer removal is expected for
  // her alone.
  user("alice", std::nullopt, [&](core::User& u) {
    u.disabled_until = now;
    u.wg1_public_key = kAliceWg1;
    u.wg1_ip = "10.201.0.5";
    u.allowed_wg_instances = R"(["wg1", "wg7"])";
  });
  // Names wg7 twice, and alice has it too. Three mentions in all still have to end in one push per
  // node.
  user("bob", std::nullopt, [&](core::User& u) {
    u.disabled_until = now;
    u.allowed_wg_instances = R"(["wg7", "wg8", "wg7"])";
  });
  // Not disabled, so not selected, though she shares wg1 and wg7 with the others.
  user("carol", std::nullopt, [](core::User& u) {
    u.wg1_public_key = kCarolWg1;
    u.allowed_wg_instances = R"(["wg7"])";
  });
  // The first user's first disconnect raises.
  users::set_bulk_delete_call_hook([](std::string_view call, const std::string& subject) {
    if (call == "disconnect_user" && subject == "alice") throw std::runtime_error("console gone");
  });

  EXPECT_EQ(bulk(admin(), R"({"delete_type": "disabled"})").json["message"],
            "Process started. 2 users are being deleted in background.");
  // An ASSERT, because everything below reads files and requests the clean-up may still be
  // changing.
  ASSERT_TRUE(finished());

  // Certificates: one pass over the index and one new list with the two serials.
  EXPECT_EQ(tarvo::testing::pki_status(root(), "alice"), "R");
  EXPECT_EQ(tarvo::testing::pki_status(root(), "bob"), "R");
  EXPECT_EQ(tarvo::testing::pki_status(root(), "carol"), "V");
  // If openssl fails, the text is empty and the count below comes to 0, so the check fails with
  // the text shown.
  std::string crl =
      tarvo::testing::tool_output({"openssl", "crl", "-noout", "-text", "-in",
                                   root().path(std::string(tarvo::testing::kPkiDir) + "/crl.pem")})
          .value_or("");
  std::size_t serials = 0;
  // The text form prints one "Serial Number:" for each revoked certificate. Searching on from at +
  // 1 keeps a match from being found again.
  for (std::size_t at = crl.find("Serial Number:"); at != std::string::npos;
       at = crl.find("Serial Number:", at + 1)) {
    ++serials;
  }
  EXPECT_EQ(serials, 2u) << crl;
  // Credential lines, peers and files of the two users only.
  for (const char* path : {l2tp_cisco::L2TP_CHAP_SECRETS_PATH, l2tp_cisco::CISCO_OCPASSWD_PATH}) {
    std::string text = root().read(path);
    EXPECT_EQ(text.find("alice"), std::string::npos) << path << "\n" << text;
    EXPECT_EQ(text.find("bob"), std::string::npos) << path << "\n" << text;
    EXPECT_NE(text.find("carol"), std::string::npos) << path << "\n" << text;
  }
  // Compares the whole store, so carol's entry has to be unchanged as well as the only one left.
  EXPECT_EQ(wireguard::wg1_load_peers(),
            Json::parse(R"({"carol": {"public_key": ")" + std::string(kCarolWg1) +
                        R"(", "allowed_ip": "10.201.0.7/32"}})"));
  EXPECT_TRUE(ran(std::string("wg set wg1 peer ") + kAliceWg1 + " remove"));
  EXPECT_EQ(wireguard::wg_instance_load_peers("wg7").value().size(), 1u);
  EXPECT_TRUE(wireguard::wg_instance_load_peers("wg7").value().contains("carol"));
  EXPECT_EQ(wireguard::wg_instance_load_peers("wg8").value(), Json::object());
  for (const char* name : {"alice", "bob"}) {
    EXPECT_FALSE(root().exists(std::string("/root/ovpnfiles/") + name + ".ovpn")) << name;
    EXPECT_FALSE(root().exists(std::string("/etc/openvpn/server/ccd/") + name)) << name;
  }
  EXPECT_TRUE(root().exists("/root/ovpnfiles/carol.ovpn"));
  EXPECT_TRUE(root().exists("/etc/openvpn/server/ccd/carol"));
  // Sessions: the raising call kept neither alice's other disconnects nor bob's from running.
  EXPECT_TRUE(ran("occtl disconnect user alice"));
  EXPECT_TRUE(ran("occtl disconnect user bob"));

  // One batch per online node, for every user in order; each touched instance pushed once.
  const Json batch = Json::parse(R"([{"command": "delete_user_completely", "username": "alice"},
                                     {"command": "kill", "username": "alice"},
                                     {"command": "delete_user_completely", "username": "bob"},
                                     {"command": "kill", "username": "bob"}])");
  EXPECT_EQ(batches(0), std::vector<Json>{batch});
  EXPECT_EQ(batches(1), std::vector<Json>{batch});
  // The agent was up and listening, so zero means that the clean-up never called the offline node.
  EXPECT_EQ(agents_.at(2)->request_count(), 0u);
  EXPECT_EQ(instance_pushes(0), (std::map<std::string, int>{{"wg7", 1}, {"wg8", 1}}));
  EXPECT_EQ(instance_pushes(1), (std::map<std::string, int>{{"wg7", 1}}));
  // The new revocation list to each online node, without restarts (the sessions were ended);
  // the offline node is marked to get it when it is next seen online.
  const std::string index = root().read(std::string(tarvo::testing::kPkiDir) + "/index.txt");
  // Runs for the two online nodes. The index was read after the clean-up, so each push must carry
  // the file as it stands with both revocations in it.
  for (int k : {0, 1}) {
    std::vector<Json> pushes = revocation_pushes(k);
    // An ASSERT, since pushes[0] is read next and an empty list has no such element.
    ASSERT_EQ(pushes.size(), 1u) << k;
    EXPECT_EQ(pushes[0]["restart_mode"], "none");
    EXPECT_EQ(crypto::b64decode_strict(pushes[0]["index_txt_b64"].get<std::string>()), index);
  }
  // The online node took the list and owes nothing, while the offline one stays marked as behind.
  EXPECT_FALSE(users::crl_behind(a));
  EXPECT_TRUE(users::crl_behind(c));

  std::string log = panel_log();
  for (const char* line : {"Starting bulk delete for 2 users...", "Revoked 2 certs in index.txt",
                           "CRL regenerated successfully.",
                           "[Bulk-Delete] disconnect_user failed for 'alice': console gone",
                           "Background bulk delete finished."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // The raised error was caught around the single call and logged with its user; had it ended the
  // whole run, this line would be in the log.
  EXPECT_EQ(log.find("Error in background bulk delete"), std::string::npos) << log;
}

TARVO_ON_BOTH_ENGINES(BulkDeleteUsersTest);

}  // namespace
}  // namespace tarvo::app
