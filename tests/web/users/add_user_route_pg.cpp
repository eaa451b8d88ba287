// The add-user route on both engines: the panel's web application behind the real HTTP server
// on loopback, signed-in sessions of the main admin and sub-admins, the real creation service
// with a throw-away OpenVPN PKI under a temporary root, npm socket.io-client pages watching the
// progress events, and fake node agents on 127.0.176.71-80 (SQLite) and .171-180 (PostgreSQL).
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <tuple>
#include <vector>

#include "base/proc.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/failure_cache.hpp"
#include "nodes/status_cache.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "support/eventually.hpp"
#include "support/http_server.hpp"
#include "support/live_watch.hpp"
#include "support/pg_server_switch.hpp"
#include "support/user_route_fixture.hpp"
#include "users/batch_node_sync.hpp"
#include "users/enable.hpp"
#include "users/openvpn_script_pki.hpp"
#include "users/provisioning.hpp"
#include "users/sub_links_file.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::app {
namespace add_user_route_pg {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;
using tarvo::testing::HttpReply;
using tarvo::testing::HttpRequest;
using tarvo::testing::HttpServer;
using testing::Fields;
using testing::RouteReply;

// Sends user creations, switches and renewals through the running panel and compares the reply
// with the rows, files, live events and node commands they leave behind. A typical test seeds rows
// straight into the database, posts a form with a chosen session, reads the JSON reply, then
// drains the queued node sync before it looks at what the fake agents recorded. Reading the agents
// before that drain would race with the sync. The provisioning hook and the node caches are shared
// by the process, so a test that changes them has to put them back. Entries of agents_ follow the
// order of the node() calls, which is why the nodes are created as 0, 1, 2.
class AddUserRouteTest : public testing::UserRouteTest {
 protected:
  void before_start() override {
    timeutil::use_system_clock();  // creations run on the system clock
    // The links file test spells out its expected links with port 2096, so this value and that
    // text have to change together.
    root().write("/root/settings.json", R"({"subscription_port": "2096"})");
    // A pause that returns at once takes the batch sync's waiting time out of the tests.
    users::set_batch_sync_pause([](double) {});
  }
  void before_stop() override {
    // A failed ASSERT leaves a test before its own reset of the hook. The hook may hold references
    // to that test's counters, so it is dropped here as well.
    users::set_provision_step_hook({});
    agents_.clear();
    users::set_batch_sync_pause({});
  }

  // The method is a parameter so that the same form can also be sent as a GET, which the route has
  // to refuse.
  RouteReply post(const Json& session, const Fields& form, const std::string& method = "POST") {
    return call(method, "/add_user", session, form);
  }

  // Inserts the rows directly, so no limit or name check of the route applies. Names count from 0
  // without padding: prefix "s" with 48 gives "s0" to "s47". With no owner the users belong to no
  // sub-admin. The ASSERT leaves only this helper, so callers wrap the call in
  // ASSERT_NO_FATAL_FAILURE to stop as well.
  void users_of(std::optional<int64_t> owner, const std::string& prefix, int count) {
    std::vector<core::User> rows(count);
    for (int i = 0; i < count; ++i) {
      rows[i].username = prefix + std::to_string(i);
      rows[i].sub_admin_id = owner;
    }
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::users().insert_many(uow, rows); }));
  }
  // Counts the users of every owner in a unit of work of its own, so it sees what the requests
  // have committed by then.
  int64_t user_count() {
    db::UnitOfWork uow(database());
    return core::users().count(uow);
  }
  // Gives nullopt for an unknown name, which lets the tests use it as an existence check. Code
  // that reads a field through it needs the user to exist.
  std::optional<core::User> row(const std::string& name) {
    db::UnitOfWork uow(database());
    return core::users().first(uow, "WHERE username = :u", {{"u", name}});
  }
  // A node row with a fake agent that records every batch.
  int64_t node(int k) {
    core::Node row;
    row.name = "n" + std::to_string(k);
    row.ip_address = agent_ip(k);
    row.status = "online";
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { core::nodes().insert(uow, row); }));
    // An empty results list counts as a node that was reached: the tests below expect no warning
    // for such an agent.
    agents_.push_back(std::make_unique<HttpServer>(
        [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, row.ip_address,
        nodes::AGENT_PORT));
    return row.id;
  }
  // Nodes n0 (answering), n1 (online as far as the panel knows, but its agent refuses the panel
  // now) and n2 (found offline by the last check, which kept why).
  std::tuple<int64_t, int64_t, int64_t> nodes_one_answering() {
    const int64_t answers = node(0);
    const int64_t refuses = node(1);
    // The first agent must give up the address before the second can bind it. A plain assignment
    // would build the new server while the old one was still listening on the same address and
    // port.
    agents_[1].reset();
    agents_[1] =
        std::make_unique<HttpServer>([](const HttpRequest&) { return HttpReply::json("{}", 403); },
                                     agent_ip(1), nodes::AGENT_PORT);
    const int64_t away = node(2);
    // node() inserts every node as online, so the third one is switched to offline afterwards.
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      db::execute(uow, "UPDATE node SET status = 'offline' WHERE id = :id", {{"id", away}});
    }));
    // The row says only that the node is offline. The reason lives in the status cache, and this
    // error text is what the warning for n2 must repeat between its brackets.
    nodes::update_node_status(away, [](Json& record) {
      record = {{"status", "offline"}, {"error", "Failed to connect: Connection refused"}};
      return 0;
    });
    return {answers, refuses, away};
  }
  // The warnings of a reply name n1 (its agent's 403) and n2 (the last check's failure), and
  // nothing else.
  static void expect_n1_and_n2_unreached(const Json& reply) {
    // An ASSERT, because the lines below index both entries. The order is part of the check: n1
    // comes first and n2 second.
    ASSERT_EQ(reply["warnings"].size(), 2u) << reply;
    const std::string refused = reply["warnings"][0];
    // The start and the end of the warning for n1 are fixed, while of the reason in the brackets
    // only the agent's 403 is required.
    EXPECT_TRUE(refused.starts_with("Node n1 was not reached (")) << refused;
    EXPECT_NE(refused.find("403"), std::string::npos) << refused;
    EXPECT_TRUE(refused.ends_with("); it is brought up to date when it answers again")) << refused;
    EXPECT_EQ(reply["warnings"][1],
              "Node n2 was not reached (Failed to connect: Connection refused); it is brought up "
              "to date when it answers again");
  }
  std::string agent_ip(int k) const {
    return "127.0.176." + std::to_string((engine() == db::Engine::sqlite ? 71 : 171) + k);
  }
  // The names of every `kind` command an agent received (a name sent twice counts twice).
  static std::multiset<std::string> sent_to(const HttpServer& agent,
                                            const std::string& kind = "enable_user") {
    std::multiset<std::string> out;
    // Gathers the names across all batches. The multiset drops the order of arrival but keeps
    // repeats, so a user pushed twice makes a comparison fail.
    for (const HttpRequest& request : agent.requests()) {
      if (request.method != "POST") continue;  // the status asked after the creation
      Json batch = pyjson::loads(request.body);
      for (const Json& command : batch.at("commands")) {
        if (command["command"] == kind) out.insert(command["username"].get<std::string>());
      }
    }
    return out;
  }
  // A live page signed in with this session (none: anonymous) watching the progress events.
  std::future<proc::Result> page(const Json& session) {
    // The page runs beside the test, and its result is read from the future later, after the test
    // has emitted "done".
    return testing::watch_live(base(), cookie(session), "bulk_progress", 90);
  }

  // Entry k belongs to node(k) when nodes are created in order from 0. Tests replace or empty an
  // entry to change how that node answers, and the requests an agent recorded go away with it.
  std::vector<std::unique_ptr<HttpServer>> agents_;
};

// Each refused form must give its exact status and message, and the number of users at the end
// must be the one from before the first request.
TEST_P(AddUserRouteTest, RefusalsAnswerWithTheirStatusAndCreateNothing) {
  // With 48 of 50 users, two more would fit and three would not, which is the case of the first
  // refusal below.
  int64_t shop = sub_admin("shop", [](core::SubAdmin& s) { s.max_users_limit = 50; });
  ASSERT_NO_FATAL_FAILURE(users_of(shop, "s", 48));
  int64_t full = sub_admin("full", [](core::SubAdmin& s) { s.quota_exceeded = true; });
  int64_t zero = sub_admin("zero", [](core::SubAdmin& s) { s.max_users_limit = 0; });
  ASSERT_NO_FATAL_FAILURE(users_of(std::nullopt, "bob", 1));  // "bob0"
  // Taken after the seeding, so a difference at the end can only come from one of the requests.
  int64_t before = user_count();

  const std::string range = "Usage Days must be between 1 and 365.";
  const std::string required =
      "Usage Days is required for Flexible activation (a whole number between 1 and 365).";
  const std::string count = "Invalid count.";
  const std::string most = "Maximum 300 users allowed per bulk creation.";
  const std::string chars =
      "Username must contain only English letters, numbers, underscore and hyphen.";
  struct Case {
    Json session;
    Fields form;
    int status;
    std::string message;
  };
  const Fields bulk = {{"is_bulk", "on"}};
  // Works on a copy of the first form and appends the second, so the shared base forms stay as
  // they are for the next case.
  auto with = [](Fields a, const Fields& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  // A valid and free name, so that the field added to it is the one reason for the refusal.
  const Fields named = {{"username", "newone"}};
  // The cases also fix the order of the checks. The shop asking for 400 users gets the 400 for the
  // bulk maximum, not the 403 for its own limit, so the count is judged first. An empty
  // use_flexible_days still switches flexible activation on, as the field's presence decides. The
  // escaped digits are Persian ones for 366: they are read as a number, so the answer is the range
  // message and not the one for a missing value.
  std::vector<Case> cases = {
      {seller(shop, "shop"), with(bulk, {{"user_count", "3"}}), 403,
       "User limit exceeded. You have 48 users. Max allowed: 50. Cannot create 3 more."},
      {seller(shop, "shop"), with(bulk, {{"user_count", "400"}}), 400, most},
      {seller(shop, "shop"), with(bulk, {{"user_count", "abc"}}), 400, count},
      {seller(shop, "shop"), with(bulk, {{"user_count", ""}}), 400, count},
      {seller(shop, "shop"), with(bulk, {{"user_count", "-1"}}), 400, count},
      {seller(full, "full"), named, 403, "Quota exceeded."},
      {seller(zero, "zero"), named, 403,
       "User limit exceeded. You have 0 users. Max allowed: 0. Cannot create 1 more."},
      {admin(), with(named, {{"max_clients", "2.5"}}), 400, "max_clients must be a valid integer."},
      {admin(), with(named, {{"max_clients", ""}}), 400, "max_clients must be a valid integer."},
      {admin(), with(named, {{"max_clients", "0"}}), 400, "max_clients must be at least 1."},
      {admin(), with(named, {{"max_clients", "-1"}}), 400, "max_clients must be at least 1."},
      {admin(), with(named, {{"data_limit", "1.234"}}), 400,
       "Value cannot have more than 2 decimal places."},
      {admin(), with(named, {{"data_limit", "1e3"}}), 400,
       "Value must be a positive number (e.g. 10 or 0.5)."},
      {admin(), with(named, {{"use_flexible_days", "on"}}), 400, required},
      {admin(), with(named, {{"use_flexible_days", ""}, {"pending_activation_days_form", "12.5"}}),
       400, required},
      {admin(), with(named, {{"use_flexible_days", "1"}, {"pending_activation_days_form", "0"}}),
       400, range},
      {admin(),
       with(named,
            {{"use_flexible_days", "1"}, {"pending_activation_days_form", "\u06f3\u06f6\u06f6"}}),
       400, range},
      {admin(), with(bulk, {{"user_count", "0"}}), 400, count},
      {admin(), with(bulk, {{"user_count", " 5"}}), 400, count},
      {admin(), with(bulk, {{"user_count", "-1"}}), 400, count},
      {admin(), bulk, 400, count},
      {admin(), with(bulk, {{"user_count", "301"}}), 400, most},
      {admin(), with(bulk, {{"user_count", "2"}, {"bulk_prefix", "a b"}}), 400,
       "Prefix must contain only English letters, numbers, underscore and hyphen."},
      {admin(), {}, 400, "Username required."},
      {admin(), {{"username", ""}, {"user_count", "3"}}, 400, "Username required."},
      {admin(),
       {{"username", std::string(65, 'a')}},
       400,
       "Username must be at most 64 characters."},
      {admin(), {{"username", "-bob"}}, 400, "Username must not start with a hyphen."},
      {admin(), with(bulk, {{"user_count", "2"}, {"bulk_prefix", "-b"}}), 400,
       "Prefix must not start with a hyphen."},
      {admin(), {{"username", " bob0"}}, 400, chars},
      {admin(), {{"username", "bob0"}}, 400, "Username exists."},
      {admin(), with(named, {{"expiry_date", "2025-02-30"}}), 500, "day is out of range for month"},
  };
  // Several cases share a message, so the trace carries the session too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.message + " " + pyjson::dumps(c.session));
    RouteReply reply = post(c.session, c.form);
    EXPECT_EQ(reply.status, c.status);
    // Two keys mean the reply holds success and message and nothing more, such as rows or
    // warnings.
    EXPECT_EQ(reply.json.size(), 2u);
    EXPECT_EQ(reply.json["success"], false);
    EXPECT_EQ(reply.json["message"], c.message);
  }
  // The impossible date is the one case answered with 500, and that one must also leave its error
  // in the panel's log.
  EXPECT_NE(root().read("/panel.log").find("Error in add_user: day is out of range for month"),
            std::string::npos);

  // Without a session there is no token to match: the CSRF refusal comes before the guard.
  RouteReply anonymous = post(nullptr, named);
  // A page without a session is sent to the start page, and the reply has no JSON.
  EXPECT_EQ(anonymous.status, 302);
  EXPECT_EQ(anonymous.location, "/");
  EXPECT_TRUE(anonymous.json.is_null());
  // The session is a valid one here, so the 405 is about the method alone.
  EXPECT_EQ(post(admin(), named, "GET").status, 405);
  EXPECT_EQ(user_count(), before);
}

// Without an OpenVPN server no creation can make its profile: the dialog is told why.
TEST_P(AddUserRouteTest, ACreationThatFailsEverywhereSaysWhy) {
  // The script is put under the temporary root, but no server is set up for it. The empty file is
  // written first and then replaced, which needs overwrite_existing because copy_file fails on a
  // target that exists.
  root().write("/root/openvpn.sh", "", 0700);
  std::filesystem::copy_file(std::string(TARVO_SOURCE_DIR) + "/scripts/openvpn.sh",
                             root().path("/root/openvpn.sh"),
                             std::filesystem::copy_options::overwrite_existing);
  RouteReply reply = post(admin(), {{"username", "alice"}});
  // A creation that fails in its steps is still a handled request: the status is 200, and success,
  // message and reason carry the outcome.
  ASSERT_EQ(reply.status, 200) << reply.json;
  EXPECT_EQ(reply.json["success"], false);
  EXPECT_EQ(reply.json["message"], "Failed to create the user.");
  EXPECT_NE(reply.json["reason"].get<std::string>().find(
                "the OpenVPN server is not set up on this machine"),
            std::string::npos)
      << reply.json;
  // The failed creation must not leave a user row behind.
  EXPECT_FALSE(row("alice"));
}

// Three creations follow each other: one user, a bulk with one failure, and a sub-admin's taken
// name. Their live events and node commands are checked together at the end, so every request
// added here changes the counts expected there.
TEST_P(AddUserRouteTest, CreationsReplyWithRowsSyncInTheBackgroundAndReportToTheRequesterOnly) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  int64_t x = node(0);
  int64_t y = node(1);
  // The list is JSON text with one entry for each allowed node: for node id 1 it is
  // ["node_config_1"]. Node y is left out on purpose, and the last check relies on it.
  int64_t seller_id = sub_admin("seller", [x](core::SubAdmin& s) {
    s.allowed_servers = "[\"node_config_" + std::to_string(x) + "\"]";
  });
  auto admin_page = page(admin());
  auto seller_page = page(seller(seller_id, "seller"));
  auto anonymous_page = page(nullptr);
  http::socketio::Server& channel = web_->channel();
  // An event sent before a page has joined its room would not reach it, so the creations wait for
  // all three. The anonymous page is in neither room and shows only in the session count.
  ASSERT_TRUE(tarvo::testing::eventually(
      [&] {
        return channel.room_size("admin_global_notifications") == 1 &&
               channel.room_size("room_subadmin_" + std::to_string(seller_id)) == 1 &&
               channel.session_count() == 3;
      },
      std::chrono::seconds(30)));

  // One user of the main admin: its rows, escaped, and no links file.
  RouteReply single = post(admin(), {{"username", "alice"},
                                     {"notes", "<b>vip</b>"},
                                     {"data_limit", "10"},
                                     {"enable_openvpn", ""},
                                     {"enable_l2tp", "on"},
                                     {"l2tp_password", " Pw-alice1 "},
                                     {"selected_nodes", std::to_string(x)}});
  ASSERT_EQ(single.status, 200) << single.json;
  EXPECT_EQ(single.json["success"], true);
  EXPECT_EQ(single.json["message"], "1 user(s) created.");
  std::string desktop = single.json["new_users_html"]["desktop"];
  std::string mobile = single.json["new_users_html"]["mobile"];
  std::optional<core::User> alice = row("alice");
  ASSERT_TRUE(alice);
  // The token depends on the salt stored with the user, so the row has to be read before the
  // expected value can be worked out.
  std::string token = users::generate_obfuscated_token(kSecret, "alice", alice->token_salt);
  EXPECT_NE(desktop.find("<tr"), std::string::npos);
  EXPECT_NE(desktop.find("data-username=\"alice\""), std::string::npos) << desktop;
  EXPECT_NE(desktop.find("data-sub-token=\"" + token + "\""), std::string::npos) << desktop;
  // The notes must show as text: the escaped form is there and the raw tag is not.
  EXPECT_NE(desktop.find("&lt;b&gt;vip&lt;/b&gt;"), std::string::npos);
  EXPECT_EQ(desktop.find("<b>vip"), std::string::npos);
  EXPECT_NE(desktop.find(">0 GB</span> / <span class=\"user-traffic-limit\">10 GB<"),
            std::string::npos)
      << desktop;
  EXPECT_NE(desktop.find("user-actions"), std::string::npos);
  // The card is built in the browser from the row.
  EXPECT_EQ(mobile,
            "<div class=\"card user-card mb-2 shadow-sm\" data-username=\"alice\"></div>\n");
  // The directory must not exist yet. The bulk below expects exactly one file in it, so a file
  // from this single creation would spoil that count.
  EXPECT_FALSE(root().exists(users::TXT_SUB_DIR));

  // A bulk of three where one creation fails.
  std::atomic<int> profiles{0};
  // The second creation to reach its profile step fails, whichever name that is. The counter is
  // atomic because the hook may be called from several threads.
  users::set_provision_step_hook([&](std::string_view step) {
    if (step == "profile" && ++profiles == 2) throw std::runtime_error("disk full");
  });
  RouteReply bulk = post(admin(), {{"is_bulk", "on"},
                                   {"user_count", "3"},
                                   {"bulk_prefix", " vpn "},
                                   {"enable_openvpn", "on"},
                                   {"selected_nodes", std::to_string(x)}});
  // Cleared before the checks, so that a failing ASSERT cannot leave the hook in place with a
  // reference to the counter.
  users::set_provision_step_hook({});
  ASSERT_EQ(bulk.status, 200) << bulk.json;
  EXPECT_EQ(bulk.json["message"], "2 user(s) created. Failed: 1");
  std::vector<std::string> made;
  // Which of the three names failed is not fixed, so the created ones are found by their rows. The
  // prefix was sent as " vpn " and is expected without its spaces.
  for (const char* name : {"vpn001", "vpn002", "vpn003"}) {
    if (row(name)) made.push_back(name);
  }
  ASSERT_EQ(made.size(), 2u);
  std::string links;
  for (const std::string& name : made) {
    EXPECT_NE(bulk.json["new_users_html"]["desktop"].get<std::string>().find("data-username=\"" +
                                                                             name + "\""),
              std::string::npos);
    // One line for each created user in the order of the names, which is the order the file must
    // have. The failed user gets no line.
    links += "http://127.0.0.1:2096/sub/" +
             users::generate_obfuscated_token(kSecret, name, row(name)->token_salt) + "/" + name +
             "\n";
  }
  std::vector<fs::path> files;
  for (const auto& entry : fs::directory_iterator(root().path(users::TXT_SUB_DIR))) {
    files.push_back(entry.path());
  }
  ASSERT_EQ(files.size(), 1u);
  std::string file = std::string(users::TXT_SUB_DIR) + "/" + files[0].filename().string();
  EXPECT_TRUE(files[0].filename().string().starts_with("sub_links_"));
  EXPECT_EQ(root().read(file), links);
  // The links carry the users' tokens, so directory and file may be open to their owner only.
  EXPECT_EQ(root().mode(users::TXT_SUB_DIR), 0700);
  EXPECT_EQ(root().mode(file), 0600);

  // A sub-admin's taken name is renamed; its batch sync reaches only its allowed node.
  RouteReply renamed = post(seller(seller_id, "seller"), {{"username", "alice"},
                                                          {"enable_openvpn", "on"},
                                                          {"selected_nodes", std::to_string(x)},
                                                          {"selected_nodes", std::to_string(y)}});
  ASSERT_EQ(renamed.status, 200) << renamed.json;
  std::string message = renamed.json["message"];
  const std::string start =
      "1 user(s) created. Note: the requested username was already taken, so it was created as "
      "'alice";
  // The text up to "alice" is fixed, while the ending added to the name is not. An ASSERT is
  // needed because the next step cuts the name out by position.
  ASSERT_TRUE(message.starts_with(start)) << message;
  // The start text ends with "'alice", so five characters before its end the name begins. Eight
  // characters are taken: "alice" and the three added ones.
  std::string new_name = message.substr(start.size() - 5, 8);
  // Cutting six characters removes the quote and "alice", and the full name is then put back, so
  // the whole message is compared.
  EXPECT_EQ(message, start.substr(0, start.size() - 6) + "'" + new_name + "' instead.");
  ASSERT_TRUE(row(new_name));
  EXPECT_EQ(row(new_name)->sub_admin_id, seller_id);

  // Sent after the last creation, before the test reads what each page collected.
  channel.emit("done", nullptr);
  Json admin_events = testing::live_updates(admin_page);
  // One event comes from the single creation and three from the bulk, where the failed user counts
  // as progress too. The sub-admin's creation must not show up here.
  ASSERT_EQ(admin_events.size(), 4u) << admin_events;
  EXPECT_EQ(admin_events[0], Json({{"current", 1}, {"total", 1}}));
  std::set<int64_t> currents;
  // The bulk's events may arrive in any order, so the values of current are compared as a set.
  for (std::size_t i = 1; i < 4; ++i) {
    EXPECT_EQ(admin_events[i]["total"], 3);
    currents.insert(admin_events[i]["current"].get<int64_t>());
  }
  EXPECT_EQ(currents, (std::set<int64_t>{1, 2, 3}));
  EXPECT_EQ(testing::live_updates(seller_page), Json::array({{{"current", 1}, {"total", 1}}}));
  EXPECT_EQ(testing::live_updates(anonymous_page), Json::array());

  // The sync runs after the reply, so the secrets file and the agents' requests are complete only
  // once the queue is empty.
  web_->post_creation_syncs().drain();
  EXPECT_NE(root().read(l2tp_cisco::L2TP_CHAP_SECRETS_PATH).find("\"alice\" l2tpd \"Pw-alice1\""),
            std::string::npos);
  // Node x gets four users: alice, the renamed one and the two that the bulk created.
  std::multiset<std::string> on_x = {"alice", new_name};
  on_x.insert(made.begin(), made.end());
  EXPECT_EQ(sent_to(*agents_[0]), on_x);
  // Alice is the only one created with L2TP, so no other name may appear in such a command.
  EXPECT_EQ(sent_to(*agents_[0], "l2tp_single_action"), std::multiset<std::string>{"alice"});
  // The sub-admin asked for node y but may not use it, and the other requests did not select it.
  EXPECT_EQ(sent_to(*agents_[1]), std::multiset<std::string>{});
}

TEST_P(AddUserRouteTest, ACreationNamesTheNodesOfTheUserItCouldNotReach) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  const auto [answers, refuses, away] = nodes_one_answering();
  const std::string ids =
      std::to_string(answers) + "," + std::to_string(refuses) + "," + std::to_string(away);

  RouteReply made = post(admin(), {{"username", "carol"},
                                   {"enable_openvpn", "on"},
                                   {"selected_nodes", std::to_string(answers)},
                                   {"selected_nodes", std::to_string(refuses)},
                                   {"selected_nodes", std::to_string(away)}});
  // The offline record of n2 is shared by the process. It is cleared before the first ASSERT, so
  // that a failure does not hand it to a later test.
  nodes::clear_node_status_cache();
  ASSERT_EQ(made.status, 200) << made.json;
  EXPECT_EQ(made.json["success"], true);
  EXPECT_EQ(made.json["message"], "1 user(s) created.");
  // The nodes that were not reached stay in the user's list, in the order they were selected. The
  // warning tells of a delay, not of a lost node.
  ASSERT_EQ(row("carol")->allowed_nodes, ids);
  expect_n1_and_n2_unreached(made.json);

  // Every node answering: no warning.
  ASSERT_TRUE(accepted(
      [&](db::UnitOfWork& uow) { db::execute(uow, "UPDATE node SET status = 'online'", {}); }));
  // Nodes 1 and 2 now have no agent listening although their rows say online. Dave selects only
  // the first node, so the absence of warnings also shows that nodes outside the user's list are
  // not named.
  agents_[1].reset();
  agents_[2].reset();
  RouteReply only = post(admin(), {{"username", "dave"},
                                   {"enable_openvpn", "on"},
                                   {"selected_nodes", std::to_string(answers)}});
  ASSERT_EQ(only.status, 200) << only.json;
  EXPECT_FALSE(only.json.contains("warnings")) << only.json;
  // The queued sync still works with this test's agents and database, so it has to end before they
  // are taken down.
  web_->post_creation_syncs().drain();
}

// The database goes away right after the last creation of a bulk stored its user. The reply
// tells every user created: once the database is back within a few seconds, whole; else with
// what could not be done after the creations. Either way the node sync runs for all of them once
// the database answers.
TEST_P(AddUserRouteTest, ABulkWhoseDatabaseGoesAwayAfterItsCommitsTellsWhatWasCreated) {
  if (engine() != db::Engine::postgres) GTEST_SKIP() << "the outage is the server's";
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
  const int64_t x = node(0);
  struct Case {
    const char* prefix;
    bool back;  // the database answers again while the reply waits
    nlohmann::json warnings;
  } cases[] = {
      {"back", true, nullptr},
      {"gone",
       false,
       {"The subscription links file was not written: the database cannot be reached",
        "The new users' rows could not be shown (reload the list): the database cannot be "
        "reached"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.prefix);
    // Counts the creations that have reached their "audit" step. The hook cuts the database off at
    // the third, when all users of the bulk are stored.
    std::atomic<int> stored{0};
    users::set_provision_step_hook([&](std::string_view step) {
      if (step == "audit" && ++stored == 3) {
        tarvo::testing::pg_database_goes_away(database());
      }
    });
    std::thread back;
    if (c.back) {
      // The log still holds the lines of the case before, so the search for the outage starts at
      // the present end.
      const std::size_t logged = panel_log().size();
      // The offset is captured by value because it belongs to this block, which ends while the
      // thread is still running.
      back = std::thread([&, logged] {
        EXPECT_TRUE(tarvo::testing::eventually(
            [&] {
              return panel_log().find("The database cannot be reached", logged) !=
                     std::string::npos;
            },
            std::chrono::seconds(60), std::chrono::milliseconds(10)));
        tarvo::testing::pg_refuse_connections(database(), false);
      });
    }
    RouteReply reply = post(admin(), {{"is_bulk", "on"},
                                      {"user_count", "3"},
                                      {"bulk_prefix", c.prefix},
                                      {"enable_openvpn", "on"},
                                      {"selected_nodes", std::to_string(x)}});
    // The thread must be joined before it goes out of scope, as destroying a running std::thread
    // ends the program.
    if (back.joinable()) back.join();
    users::set_provision_step_hook({});
    // In the "gone" case nothing has opened the database again yet, and the row checks below need
    // it.
    tarvo::testing::pg_refuse_connections(database(), false);
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["success"], true) << reply.body;
    EXPECT_EQ(reply.json["message"], "3 user(s) created.");
    // A reply without the key compares as null, which is how the first case says that no warning
    // is expected.
    EXPECT_EQ(reply.json.contains("warnings") ? reply.json["warnings"] : nullptr, c.warnings)
        << reply.body;
    const std::string desktop = reply.json["new_users_html"]["desktop"];
    std::multiset<std::string> names;
    for (int i = 1; i <= 3; ++i) {
      const std::string name = std::string(c.prefix) + "00" + std::to_string(i);
      EXPECT_TRUE(row(name)) << name;
      // Every user has a row in both cases. The reply's HTML shows them only when the database
      // came back while the reply waited.
      EXPECT_EQ(desktop.find("data-username=\"" + name + "\"") != std::string::npos, c.back);
      names.insert(name);
    }
    // The sync was queued with the creations and reads their rows at its turn.
    web_->post_creation_syncs().drain();
    // The agent keeps the requests of both cases, so the names are narrowed to this prefix.
    std::multiset<std::string> synced;
    for (const std::string& name : sent_to(*agents_[0])) {
      if (name.starts_with(c.prefix)) synced.insert(name);
    }
    EXPECT_EQ(synced, names);
  }
}

TEST_P(AddUserRouteTest, SwitchesAndRenewalsNameTheNodesOfTheUserTheyCouldNotReach) {
  const auto [answers, refuses, away] = nodes_one_answering();
  const int64_t shop = sub_admin("shop");
  const std::string key = sub_admin_key(shop);
  // Init-captures copy the ids, since not every compiler lets a lambda capture structured bindings
  // directly.
  user("erin", shop, [&, answers = answers, refuses = refuses, away = away](core::User& u) {
    u.allowed_nodes =
        std::to_string(answers) + "," + std::to_string(refuses) + "," + std::to_string(away);
  });
  struct Case {
    const char* name;
    std::function<RouteReply()> send;
  };
  // The order matters because the API route flips the present state. The panel turns erin off and
  // on, so the first flip is off and the second on. The round ends with erin enabled, which lets
  // the same list run a second time.
  const std::vector<Case> cases = {
      {"panel switch off",
       [&] {
         return post_json("/toggle_user_status/erin", seller(shop), R"({"isActive": false})");
       }},
      {"panel switch on",
       [&] {
         return post_json("/toggle_user_status/erin", seller(shop), R"({"isActive": true})");
       }},
      {"API switch off", [&] { return send_with_key("/api/v1/users/erin/toggle", key, "POST"); }},
      {"API switch on", [&] { return send_with_key("/api/v1/users/erin/toggle", key, "POST"); }},
      {"renewal",
       [&] { return post_json("/renew_user/erin", seller(shop), R"({"duration_months": 1})"); }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = c.send();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["success"], true) << reply.json;
    ASSERT_NO_FATAL_FAILURE(expect_n1_and_n2_unreached(reply.json));
    // The message the users page shows beside the done action names them too.
    const std::string message = reply.json["message"];
    // The first check covered the warnings list. The nodes must also be named in the message
    // itself.
    EXPECT_NE(message.find("Node n1 was not reached"), std::string::npos) << message;
    EXPECT_NE(message.find("Node n2 was not reached"), std::string::npos) << message;
  }
  // After the last switch and the renewal the user must be left enabled, which the second round
  // starts from.
  EXPECT_EQ(reload("erin").disabled_until, std::nullopt);

  // Every node answering: no warning (the cool-down of their misses above over, as a status
  // check that finds them answering ends it), once the renewal's node work has ended.
  ASSERT_TRUE(
      tarvo::testing::eventually([] { return users::enable_network_tasks_in_flight() == 0; }));
  ASSERT_TRUE(accepted(
      [&](db::UnitOfWork& uow) { db::execute(uow, "UPDATE node SET status = 'online'", {}); }));
  // Both caches have to go: one holds the offline record of n2, the other the recent failures of
  // the nodes.
  nodes::clear_node_status_cache();
  nodes::clear_node_failure_cache();
  for (int k : {1, 2}) {
    // Emptied first so that the address is free when the answering agent binds it.
    agents_[k].reset();
    agents_[k] = std::make_unique<HttpServer>(
        [](const HttpRequest&) { return HttpReply::json(R"({"results": []})"); }, agent_ip(k),
        nodes::AGENT_PORT);
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RouteReply reply = c.send();
    ASSERT_EQ(reply.status, 200) << reply.body;
    EXPECT_EQ(reply.json["success"], true) << reply.json;
    EXPECT_FALSE(reply.json.contains("warnings")) << reply.json;
  }
  // Waits for the node work of the last renewal, so that it does not run on into the next test.
  EXPECT_TRUE(
      tarvo::testing::eventually([] { return users::enable_network_tasks_in_flight() == 0; }));
}

// The outage test is part of this suite too and skips itself on SQLite.
TARVO_ON_BOTH_ENGINES(AddUserRouteTest);

}  // namespace
}  // namespace add_user_route_pg
}  // namespace tarvo::app
