// The REST deletion of a sub-admin with all its users, through the web application on both
// engines over loopback: the refusals, what goes and what stays of its rows, the forwards of its
// ports, and a deletion of 45 users against fake node agents, a real easy-rsa PKI and the real
// xargs and rm under the temporary root; the failures of a bulk statement and of the audit row.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/crypto.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "router/apply.hpp"
#include "support/fake_agent.hpp"
#include "support/user_route_fixture.hpp"
#include "users/openvpn_script_pki.hpp"
#include "web/sub_admins/deletion.hpp"

namespace tarvo::app {
namespace {

using nlohmann::json;
using testing::RouteReply;

// Deletes sub-admins through the REST route and checks what is gone and what is left in the
// database, the firewall commands, the certificate index, the profile files and the messages sent
// to nodes. The tests seed rows with the fixture's helpers, send the request, then count rows and
// read the log. Two hooks let them watch the inside of a deletion: one replaces the router rebuild
// and records it, the other wraps the disabling of a user. Both must be set back before the
// fixture ends. Failures are provoked with database triggers, which show that rows roll back while
// work done outside the transaction stays.
constexpr const char* kMainKey = "main-key";
// Holds the panel's port, which the deletion needs in order to clear forwards. The tests start
// with PANEL_PORT=8090 here, and one of them overwrites the file to take the port away.
constexpr const char* kUnit = "/etc/systemd/system/tarvocore.service";

class ApiSubAdminDeleteTest : public testing::UserRouteTest {
 protected:
  // Runs ahead of the server's start, so the settings and the unit are in place when it comes up.
  // The key written into the settings must stay equal to kMainKey, or requests sent with it would
  // not be recognised.
  void before_start() override {
    root().write("/root/settings.json",
                 R"({"api_keys": [{"key": "main-key", "is_active": true}]})");
    root().write(kUnit, "[Service]\nEnvironment=PANEL_PORT=8090\n");
    // Each rebuild counted, with the number of sub-admin rows it found and whether it was forced.
    router::set_routing_apply_body([this](db::Database& db, bool force) {
      // The number of sub-admins is taken at the moment of the rebuild, which is how a test can
      // tell that the row still existed then.
      db::UnitOfWork uow(db);
      rebuilds_.push_back({core::sub_admins().count(uow), force});
      return router::RoutingApplyResult(true, std::nullopt);
    });
  }
  void before_stop() override {
    // The rebuild body captures this fixture by its address, so it has to be taken out while the
    // fixture is still alive. The empty function put in its place holds no reference to the test.
    router::set_routing_apply_body({});
    web::set_sub_admin_disable_hook({});
  }
  struct Rebuild {
    int64_t sub_admins;
    bool forced;
  };
  std::vector<Rebuild> rebuilds_;
  std::vector<std::string> tools() override { return session_tools(); }

  RouteReply remove(int64_t id, const std::string& key = kMainKey) {
    return send_with_key("/api/v1/sub_admins/" + std::to_string(id), key, "DELETE");
  }
  // The text is pasted behind FROM, so it may be a bare table or a table with a WHERE clause;
  // values go in as named parameters such as :o. The user table must be written in double quotes,
  // because user is a reserved word in PostgreSQL.
  int64_t count(const std::string& from_where, const db::Params& params = {}) {
    db::UnitOfWork uow(database());
    return *db::query(uow, "SELECT COUNT(*) AS n FROM " + from_where, params).at(0).integer("n");
  }
  // The rows that hang on a sub-admin, each kind in a row of its own.
  void attach_rows(int64_t id, const std::string& name) {
    // A fatal assertion in a helper leaves the helper but not the test, so callers wrap these
    // helpers in ASSERT_NO_FATAL_FAILURE.
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      // Two rows of each log, so the counts below can tell the seeded rows (2) from a single audit
      // row that the deletion adds.
      for (int i = 0; i < 2; ++i) {
        core::UserLog log;
        log.username = "someone";
        log.sub_admin_id = id;
        log.action_type = "UPDATE";
        log.performed_by = name;
        core::user_logs().insert(uow, log);
        core::SubAdminLog action;
        // This log refers to the sub-admin by name and not by id, so the tests look for it by
        // name, apart from the tables that have a sub_admin_id.
        action.sub_admin_username = name;
        action.action_type = "CREATE";
        core::sub_admin_logs().insert(uow, action);
      }
      core::SubAdminApiKey key;
      // The key, the domain and the ticket id all contain the name, so two sub-admins can be
      // seeded side by side without clashing.
      key.key = "key-of-" + name;
      key.sub_admin_id = id;
      core::sub_admin_api_keys().insert(uow, key);
      core::SSLDomain domain;
      domain.domain = name + ".example.test";
      domain.role = "reseller_panel";
      domain.sub_admin_id = id;
      core::ssl_domains().insert(uow, domain);
      core::SubAdminDailyUsage usage;
      usage.sub_admin_id = id;
      usage.usage_date = timeutil::today();
      core::sub_admin_daily_usages().insert(uow, usage);
      // Filed under a name that is none of its users': it stays, without its owner.
      core::Ticket ticket;
      ticket.ticket_id = "TKT-" + name;
      ticket.username = "former-user";
      ticket.sub_admin_id = id;
      ticket.subject = "help";
      core::tickets().insert(uow, ticket);
    }));
  }
  // A ticket with one reply and a registered device of the user.
  void attach_user_rows(const core::User& user) {
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::Ticket ticket;
      ticket.ticket_id = "TKT-" + user.username;
      // The ticket names its user but no sub-admin. When it disappears with a deletion, it was
      // found through the user.
      ticket.username = user.username;
      ticket.subject = "slow";
      core::tickets().insert(uow, ticket);
      core::TicketReply reply;
      // Uses the row id that the insert has just filled in, not the "TKT-" text, so the ticket
      // must be inserted before its reply.
      reply.ticket_id = ticket.id;
      reply.username = user.username;
      reply.message = "still slow";
      core::ticket_replies().insert(uow, reply);
      core::UserHwid device;
      device.user_id = user.id;
      device.hwid = "hw-" + user.username;
      core::user_hwids().insert(uow, device);
    }));
  }
  // A database trigger that fails every `event` on `table` with `message`.
  void refuse(const std::string& event, const std::string& table, const std::string& message) {
    // The name is built from the table, so a second refusal on the same table of the same database
    // would clash with the first. The message lands inside single quotes, and for PostgreSQL it is
    // also the format of RAISE, so it must hold neither a quote nor a percent sign.
    const std::string name = "refuse_" + table;
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      if (engine() == db::Engine::sqlite) {
        db::execute(uow, "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                             " BEGIN SELECT RAISE(ABORT, '" + message + "'); END");
        return;
      }
      // PostgreSQL triggers call a function, so that is created first. The trigger fires for each
      // row, as it does on SQLite: a DELETE that matches no row does not fail, so tests must seed
      // a row in the refused table.
      db::execute(uow, "CREATE FUNCTION " + name +
                           "() RETURNS trigger LANGUAGE plpgsql AS $$ BEGIN RAISE EXCEPTION '" +
                           message + "'; END $$");
      db::execute(uow, "CREATE TRIGGER " + name + " BEFORE " + event + " ON " + table +
                           " FOR EACH ROW EXECUTE FUNCTION " + name + "()");
    }));
  }
  // The PKI, with a valid certificate line of each name in its index.
  void make_pki(const std::vector<std::string>& names) {
    ASSERT_NO_FATAL_FAILURE(tarvo::testing::make_openvpn_server(root()));
    std::string lines;
    // Gives each certificate its own serial, counting up in hexadecimal: the first name gets 1000,
    // the tenth 1009 and the eleventh 100A.
    int serial = 0x1000;
    for (const std::string& name : names) {
      char hex[16];
      std::snprintf(hex, sizeof hex, "%X", serial++);
      // One line of an OpenSSL index, its fields parted by tabs: the state V, the expiry, the
      // revocation time, the serial, the file name and the subject. The revocation time is empty,
      // hence the two tabs in a row; dropping one would shift the serial into the wrong field.
      lines += "V\t341231235959Z\t\t" + std::string(hex) + "\tunknown\t/CN=" + name + "\n";
    }
    root().write(std::string(tarvo::testing::kPkiDir) + "/index.txt", lines);
  }
  std::string profile(const std::string& name) { return "/root/ovpnfiles/" + name + ".ovpn"; }
  bool exists(const std::string& path) { return std::filesystem::exists(root().path(path)); }
  std::string status(const std::string& name) { return tarvo::testing::pki_status(root(), name); }
};

// The sub-admin has a port, a user and a key, so a deletion that got past the refusal would leave
// a trace in at least one of the checks.
TEST_P(ApiSubAdminDeleteTest, RefusalsReadAndChangeNothing) {
  const int64_t shop = sub_admin("shop", [](core::SubAdmin& s) { s.panel_port = 9001; });
  user("cust", shop);
  const std::string own_key = sub_admin_key(shop);

  // Even the key of the very sub-admin being deleted is refused, with 403.
  RouteReply own = remove(shop, own_key);
  EXPECT_EQ(own.status, 403);
  EXPECT_EQ(own.json, json({{"success", false}, {"message", "Permission denied"}}));
  RouteReply unknown = remove(shop + 100);
  EXPECT_EQ(unknown.status, 404);
  EXPECT_EQ(unknown.json, json({{"success", false}, {"message", "Sub-admin not found."}}));

  EXPECT_EQ(count("sub_admin"), 1);
  EXPECT_EQ(count("\"user\""), 1);
  EXPECT_EQ(count("sub_admin_api_key"), 1);
  EXPECT_TRUE(standins_->calls("iptables").empty());
  EXPECT_TRUE(standins_->calls("ufw").empty());
  EXPECT_TRUE(rebuilds_.empty());
  // The log line that opens a deletion is missing, so both requests were turned away before the
  // work began.
  EXPECT_EQ(panel_log().find("Initiating full deletion"), std::string::npos) << panel_log();
}

TEST_P(ApiSubAdminDeleteTest, AnEmptySubAdminGoesWithItsRowsAndLeavesOnlyTheAuditRow) {
  const int64_t shop = sub_admin("shop");
  // A second sub-admin with the same kinds of rows, to catch a statement that deletes without
  // regard to the owner.
  const int64_t other = sub_admin("other");
  ASSERT_NO_FATAL_FAILURE(attach_rows(shop, "shop"));
  ASSERT_NO_FATAL_FAILURE(attach_rows(other, "other"));

  RouteReply reply = remove(shop);
  EXPECT_EQ(reply.status, 200);
  EXPECT_EQ(reply.json,
            json({{"success", true},
                  {"message",
                   "Sub-admin 'shop' and all associated data deleted successfully (parallel "
                   "mode)."}}));

  const db::Params owner = {{"o", shop}};
  EXPECT_EQ(count("sub_admin WHERE id = :o", owner), 0);
  for (const char* table :
       {"user_logs", "sub_admin_api_key", "ssl_domain", "sub_admin_daily_usage", "tickets"}) {
    EXPECT_EQ(count(std::string(table) + " WHERE sub_admin_id = :o", owner), 0) << table;
  }
  // The ticket of a former user stays, without its owner.
  EXPECT_EQ(count("tickets WHERE ticket_id = 'TKT-shop' AND sub_admin_id IS NULL"), 1);
  {
    db::UnitOfWork uow(database());
    std::vector<core::SubAdminLog> left =
        core::sub_admin_logs().select(uow, "WHERE sub_admin_username = 'shop'");
    // Both seeded CREATE rows are gone and one row remains under the same name, so the new DELETE
    // row must not be caught by the clearing of the old ones.
    ASSERT_EQ(left.size(), 1u);
    EXPECT_EQ(left[0].action_type, "DELETE");
    EXPECT_EQ(left[0].details, "Sub-admin and all associated users deleted.");
  }
  // The other sub-admin keeps everything.
  const db::Params others = {{"o", other}};
  EXPECT_EQ(count("user_logs WHERE sub_admin_id = :o", others), 2);
  EXPECT_EQ(count("sub_admin_logs WHERE sub_admin_username = 'other'"), 2);
  for (const char* table :
       {"sub_admin_api_key", "ssl_domain", "sub_admin_daily_usage", "tickets"}) {
    EXPECT_EQ(count(std::string(table) + " WHERE sub_admin_id = :o", others), 1) << table;
  }
  // No ports: the panel's port read, nothing cleared, no rebuild; no user work.
  EXPECT_TRUE(standins_->calls("iptables").empty());
  EXPECT_TRUE(rebuilds_.empty());
  const std::string log = panel_log();
  EXPECT_NE(log.find("Initiating full deletion for sub-admin 'shop'..."), std::string::npos) << log;
  EXPECT_NE(log.find("Deleted 2 user_logs records"), std::string::npos) << log;
  // The unit file is readable in this test, so a missing error line shows that the clearing step
  // had its port and simply found nothing to clear.
  EXPECT_EQ(log.find("Error clearing iptables"), std::string::npos) << log;
  EXPECT_EQ(log.find("Disabling"), std::string::npos) << log;
  EXPECT_EQ(log.find("batch revocation"), std::string::npos) << log;
}

TEST_P(ApiSubAdminDeleteTest, TheOwnPortsLoseTheirForwardsAndTheRouterIsRebuiltOnce) {
  // The expected cleared ports are listed in the order of their ufw commands, so a swap of the two
  // ports fails the comparison.
  struct Case {
    const char* name;
    std::optional<int> panel_port, subscription_port;
    std::vector<std::string> cleared;
    std::size_t rebuilds;
  };
  const Case cases[] = {
      {"panel port only", 9001, std::nullopt, {"9001"}, 1},
      {"subscription port only", std::nullopt, 9102, {"9102"}, 1},
      {"both, the subscription port first", 9003, 9103, {"9103", "9003"}, 1},
      {"a port of 0 is none", 0, 0, {}, 0},
  };
  // The sub-admin of each case is deleted within the case, so the next one again starts with none
  // and the rebuild must find exactly 1 row.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const int64_t id = sub_admin([&](core::SubAdmin& s) {
      s.panel_port = c.panel_port;
      s.subscription_port = c.subscription_port;
    });
    // Cleared after the sub-admin is made and before it is removed, so both records hold what this
    // one deletion did.
    standins_->clear_calls();
    rebuilds_.clear();
    EXPECT_EQ(remove(id).status, 200);
    std::vector<std::string> cleared;
    for (const tarvo::testing::Call& call : standins_->calls("ufw")) {
      ASSERT_EQ(call.argv.size(), 4u) << call.line();
      EXPECT_EQ(call.line().substr(0, 17), "ufw delete allow ");
      // The fourth argument looks like "9102/tcp"; cutting it at the slash leaves "9102". The
      // prefix of 17 characters checked above is "ufw delete allow " with its last blank.
      cleared.push_back(call.argv[3].substr(0, call.argv[3].find('/')));
    }
    EXPECT_EQ(cleared, c.cleared);
    // Nothing is added back: every iptables call lists or deletes.
    for (const tarvo::testing::Call& call : standins_->calls("iptables")) {
      // The options -A and -I would add a rule, by appending or inserting it, so neither may occur
      // among the arguments.
      EXPECT_EQ(std::count(call.argv.begin(), call.argv.end(), "-A") +
                    std::count(call.argv.begin(), call.argv.end(), "-I"),
                0)
          << call.line();
    }
    // Unforced, while the sub-admin's row is still there.
    ASSERT_EQ(rebuilds_.size(), c.rebuilds);
    for (const Rebuild& rebuild : rebuilds_) {
      EXPECT_EQ(rebuild.sub_admins, 1);
      EXPECT_FALSE(rebuild.forced);
    }
  }
}

TEST_P(ApiSubAdminDeleteTest, AnUnreadablePanelPortSkipsTheForwardsAndTheDeletionGoesOn) {
  // The unit is still there but no longer names a port. It is rewritten after the server has
  // started, so this relies on the deletion reading the file at the time of the request.
  root().write(kUnit, "[Service]\nExecStart=/opt/tarvocore/tarvocore\n");
  // With a port set, the forwards would normally be cleared, as the cases above show; the lack of
  // commands is therefore due to the unreadable panel port.
  const int64_t id = sub_admin([](core::SubAdmin& s) { s.panel_port = 9001; });
  EXPECT_EQ(remove(id).status, 200);
  EXPECT_EQ(count("sub_admin"), 0);
  EXPECT_TRUE(standins_->calls("iptables").empty());
  EXPECT_TRUE(standins_->calls("ufw").empty());
  EXPECT_TRUE(rebuilds_.empty());
  EXPECT_NE(panel_log().find(
                "Error clearing iptables for sub-admin deletion: Error reading service file: "),
            std::string::npos)
      << panel_log();
}

// Holds each run until 20 runs are in flight (or every run has started), so that the pool's
// bound shows as the peak.
class DisableGauge {
 public:
  // The total must match the number of users to be disabled. Set too high, the last runs would sit
  // out their full wait, because the count of started runs would never reach it.
  explicit DisableGauge(int total, std::string failing) : total_(total), failing_(failing) {}
  // Called at the same time from the threads of the pool. With 45 runs, the first 19 wait and the
  // 20th releases them all; later runs wait until 20 are in flight again, and the start of the
  // 45th releases the rest. A smaller pool would never fill up and would show its own size as the
  // peak.
  void run(const std::string& username, const std::function<void()>& disable) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      ++started_;
      ++in_flight_;
      peak_ = std::max(peak_, in_flight_);
      // Remembered before the step below may raise it, so the run that fills the pool does not
      // wait at all. Waiting for the number in flight itself would not do: released runs can leave
      // before a slow waiter wakes, and that waiter would then miss the full moment.
      const int generation = generation_;
      if (in_flight_ == static_cast<int>(web::SUB_ADMIN_DELETION_POOL)) ++generation_;
      wake_.notify_all();
      // The limit of 30 seconds turns a pool that never fills into a wrong peak in the test, not a
      // hang.
      wake_.wait_for(lock, std::chrono::seconds(30),
                     [&] { return generation_ != generation || started_ == total_; });
    }
    // Lowers the number in flight on every way out, including the throw below. Its destructor
    // takes the mutex again, so the block above must have released it by then.
    struct Leave {
      DisableGauge& gauge;
      ~Leave() {
        std::lock_guard<std::mutex> lock(gauge.mutex_);
        --gauge.in_flight_;
      }
    } leave{*this};
    // Thrown before the real step runs, so no node hears of this user, while the run still counts
    // as started.
    if (username == failing_) throw std::runtime_error("node agent refused " + username);
    // Runs without the lock held, so that the disables really overlap, and the run counts as in
    // flight until it returns.
    disable();
  }
  int peak() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return peak_;
  }
  int started() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return started_;
  }

 private:
  const int total_;
  const std::string failing_;
  // Guards the four counters below. It is mutable because the const readers lock it too.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  int started_ = 0, in_flight_ = 0, peak_ = 0, generation_ = 0;
};

TEST_P(ApiSubAdminDeleteTest, FortyFiveUsersAreDisabledRevokedRemovedAndDeleted) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  // The two engines' runs of this case may overlap: agent addresses for each.
  const int first = engine() == db::Engine::sqlite ? 2 : 12;
  std::vector<std::unique_ptr<testing::FakeAgent>> agents;
  for (int k = 0; k < 3; ++k) {
    const std::string address = "127.0.223." + std::to_string(first + k);
    agents.push_back(std::make_unique<testing::FakeAgent>(address, [](const auto&) {
      return tarvo::testing::HttpReply::json(R"({"success": true, "results": []})");
    }));
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::Node node;
      node.name = "edge" + std::to_string(k);
      node.ip_address = address;
      node.status = "online";
      node.communication_method = "direct_tcp";
      core::nodes().insert(uow, node);
    }));
  }
  const int64_t shop = sub_admin("shop");
  std::vector<std::string> names;
  for (int i = 1; i <= 45; ++i) names.push_back((i < 10 ? "cust0" : "cust") + std::to_string(i));
  std::vector<std::string> in_pki = names;
  // Has a certificate, a profile and rows like the others but does not belong to the sub-admin, so
  // it shows whether anything reaches beyond the sub-admin's own users.
  in_pki.push_back("keeper");
  ASSERT_NO_FATAL_FAILURE(make_pki(in_pki));
  for (const std::string& name : names) {
    core::User row = user(name, shop);
    ASSERT_NO_FATAL_FAILURE(attach_user_rows(row));
    root().write(profile(name), "client\n");
  }
  const core::User keeper = user("keeper");
  ASSERT_NO_FATAL_FAILURE(attach_user_rows(keeper));
  root().write(profile("keeper"), "client\n");
  const std::string failing = "cust07";
  // Shared with the hook, which keeps its own copy until before_stop clears it, so the gauge
  // outlives a test body that ends early.
  auto gauge = std::make_shared<DisableGauge>(45, failing);
  web::set_sub_admin_disable_hook(
      [gauge](const std::string& name, const std::function<void()>& disable) {
        gauge->run(name, disable);
      });

  RouteReply reply = remove(shop);
  ASSERT_EQ(reply.status, 200) << reply.body;

  // The failing user is counted as well, because a run is counted before it can throw.
  EXPECT_EQ(gauge->started(), 45);
  // With 45 users and a pool of 20, a higher peak would mean an unbounded pool and a lower one
  // less parallel work than intended.
  EXPECT_EQ(gauge->peak(), 20);
  const std::string log = panel_log();
  for (const std::string line :
       {"🔄 Disabling 45 users in parallel...", "✅ All 45 users disabled.",
        "Error disabling user cust07: node agent refused cust07",
        "Starting batch revocation for 45 users...", "Revoked 45 certs in index.txt",
        "CRL regenerated successfully."}) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // Every node was told to disable each user but the failing one.
  for (const auto& agent : agents) {
    std::set<std::string> disabled;
    for (const tarvo::testing::HttpRequest& request : agent->server.requests()) {
      const json body = json::parse(request.body);
      // A request holds either one command or a list under "commands"; a single one is wrapped in
      // a list so that both go through the same loop.
      const json batch = body.contains("commands") ? body["commands"] : json::array({body});
      for (const json& command : batch) {
        if (command.value("command", "") == "disable_user") disabled.insert(command["username"]);
      }
    }
    std::set<std::string> expected(names.begin(), names.end());
    // The one name that threw must be missing at all three nodes.
    expected.erase(failing);
    EXPECT_EQ(disabled, expected);
  }
  // Then each node got the new revocation list, once and without restarts.
  const std::string crl = root().read(std::string(tarvo::testing::kPkiDir) + "/crl.pem");
  for (const auto& agent : agents) {
    std::vector<json> pushes;
    for (const tarvo::testing::HttpRequest& request : agent->server.requests()) {
      const json body = json::parse(request.body);
      // Looks at the top level of the body alone, so a revocation list has to be sent as a request
      // of its own to be counted here.
      if (body.value("command", "") == "sync_revocation") pushes.push_back(body);
    }
    ASSERT_EQ(pushes.size(), 1u);
    EXPECT_EQ(pushes[0]["restart_mode"], "none");
    // The decoded text must equal the list on disk byte for byte, so the nodes get the list as it
    // stands after the whole batch.
    EXPECT_EQ(crypto::b64decode_strict(pushes[0]["crl_pem_b64"].get<std::string>()), crl);
  }
  // The failing user's certificate, profile and rows go as well.
  for (const std::string& name : names) {
    // The failed disable does not hold back the rest: this loop includes cust07 and expects its
    // certificate revoked like the others.
    EXPECT_EQ(status(name), "R") << name;
    EXPECT_FALSE(exists(profile(name))) << name;
  }
  EXPECT_EQ(status("keeper"), "V");
  EXPECT_TRUE(exists(profile("keeper")));
  // The one row left in each of these four tables is the keeper's.
  EXPECT_EQ(count("\"user\""), 1);
  EXPECT_EQ(count("user_hwid"), 1);
  EXPECT_EQ(count("tickets"), 1);
  EXPECT_EQ(count("ticket_replies"), 1);
  EXPECT_EQ(count("sub_admin"), 0);
}

TEST_P(ApiSubAdminDeleteTest, AnUnsafeNameGetsNoProfilePath) {
  const int64_t shop = sub_admin("shop");
  user("fine", shop);
  // Pasted into the profile path, this name would give /root/ovpnfiles/../outside.ovpn, which is
  // /root/outside.ovpn, the file written below. That file staying in place proves the path was not
  // used.
  user("../outside", shop);
  root().write(profile("fine"), "client\n");
  root().write("/root/outside.ovpn", "not a profile\n");
  EXPECT_EQ(remove(shop).status, 200);
  EXPECT_FALSE(exists(profile("fine")));
  EXPECT_TRUE(exists("/root/outside.ovpn"));
  EXPECT_NE(panel_log().find("Skipping the client profile of unsafe user name '../outside'"),
            std::string::npos)
      << panel_log();
  // Skipping the profile does not spare the user: both rows are deleted.
  EXPECT_EQ(count("\"user\""), 0);
}

TEST_P(ApiSubAdminDeleteTest, AFailedBulkStatementRollsBackTheRowsButNotTheClearing) {
  if (!tarvo::testing::have_openvpn_tools()) GTEST_SKIP() << "easy-rsa or openvpn is not installed";
  const std::vector<std::string> names = {"amy", "ben", "cat"};
  ASSERT_NO_FATAL_FAILURE(make_pki(names));
  const int64_t shop = sub_admin("shop");
  ASSERT_NO_FATAL_FAILURE(attach_rows(shop, "shop"));
  for (const std::string& name : names) {
    ASSERT_NO_FATAL_FAILURE(attach_user_rows(user(name, shop)));
    root().write(profile(name), "client\n");
  }
  // Set up after the rows exist; attach_rows stored one API key, so the deletion has a row for the
  // trigger to fail on.
  ASSERT_NO_FATAL_FAILURE(refuse("DELETE", "sub_admin_api_key", "api keys are locked"));

  RouteReply reply = remove(shop);
  EXPECT_EQ(reply.status, 500);
  EXPECT_EQ(reply.json["success"], false);
  const std::string message = reply.json.value("message", "");
  // The answer and the log are checked by their opening words, and the answer also by the
  // trigger's own text.
  EXPECT_TRUE(message.starts_with("An error occurred: ")) << message;
  EXPECT_NE(message.find("api keys are locked"), std::string::npos) << message;
  EXPECT_NE(panel_log().find("Error during full deletion: "), std::string::npos);

  // Every row is back, the audit row was never written.
  const db::Params owner = {{"o", shop}};
  EXPECT_EQ(count("sub_admin WHERE id = :o", owner), 1);
  EXPECT_EQ(count("\"user\" WHERE sub_admin_id = :o", owner), 3);
  EXPECT_EQ(count("user_hwid"), 3);
  // One ticket for each of the three users, plus the former user's ticket from attach_rows.
  EXPECT_EQ(count("tickets"), 4);
  // Its own two and the disables' lines, which their runs committed.
  EXPECT_EQ(count("user_logs WHERE sub_admin_id = :o", owner), 2 + 3);
  EXPECT_EQ(count("sub_admin_logs WHERE sub_admin_username = 'shop'"), 2);
  EXPECT_EQ(count("sub_admin_logs WHERE action_type = 'DELETE'"), 0);
  // What was done outside the database stays done.
  for (const std::string& name : names) {
    // The user rows are back but not as they were: each disable was committed in its own run
    // before the bulk statements failed, so the reason and the time remain set.
    const core::User row = reload(name);
    EXPECT_EQ(row.disable_reason, "GENERAL_DISABLE") << name;
    EXPECT_TRUE(row.disabled_until.has_value()) << name;
    EXPECT_EQ(status(name), "R") << name;
    EXPECT_FALSE(exists(profile(name))) << name;
  }
}

TEST_P(ApiSubAdminDeleteTest, AFailureTextHoldingNotFoundAnswers404) {
  const int64_t shop = sub_admin("shop");
  ASSERT_NO_FATAL_FAILURE(attach_rows(shop, "shop"));
  // The same kind of failure as in the test above, which answers 500; here the words "Not Found"
  // in the error text are what turns the status into 404.
  ASSERT_NO_FATAL_FAILURE(refuse("DELETE", "ssl_domain", "Domain Not Found in store"));
  RouteReply reply = remove(shop);
  EXPECT_EQ(reply.status, 404);
  EXPECT_NE(reply.json.value("message", "").find("Domain Not Found in store"), std::string::npos)
      << reply.body;
  // The status does not change the outcome in the database: the sub-admin is kept as with any
  // failed deletion.
  EXPECT_EQ(count("sub_admin"), 1);
}

TEST_P(ApiSubAdminDeleteTest, AFailedAuditRowKeepsTheSubAdminWithEverythingItHad) {
  const int64_t shop = sub_admin("shop");
  ASSERT_NO_FATAL_FAILURE(attach_rows(shop, "shop"));
  for (const char* name : {"amy", "ben"})
    ASSERT_NO_FATAL_FAILURE(attach_user_rows(user(name, shop)));
  // Must come after attach_rows, which itself inserts into this table and would be refused.
  ASSERT_NO_FATAL_FAILURE(refuse("INSERT", "sub_admin_logs", "audit store is read-only"));

  RouteReply reply = remove(shop);
  EXPECT_EQ(reply.status, 500);
  // The answer has a fixed text and does not pass on the trigger's message, unlike the failure of
  // a bulk statement.
  EXPECT_EQ(reply.json,
            json({{"success", false},
                  {"message",
                   "An error occurred: Audit log write failed; the deletion was rolled back."}}));
  const db::Params owner = {{"o", shop}};
  EXPECT_EQ(count("sub_admin WHERE id = :o", owner), 1);
  EXPECT_EQ(count("\"user\" WHERE sub_admin_id = :o", owner), 2);
  EXPECT_EQ(count("user_hwid"), 2);
  EXPECT_EQ(count("sub_admin_api_key WHERE sub_admin_id = :o", owner), 1);
  EXPECT_EQ(count("ssl_domain WHERE sub_admin_id = :o", owner), 1);
  EXPECT_EQ(count("user_logs WHERE sub_admin_id = :o", owner), 2 + 2);  // with the disables' lines
  // The two seeded rows are back and no third one was added, so the clearing of the old rows was
  // undone together with the failed insert.
  EXPECT_EQ(count("sub_admin_logs WHERE sub_admin_username = 'shop'"), 2);
}

// Instantiates the suite; without it, the TEST_P cases above would not run.
TARVO_ON_BOTH_ENGINES(ApiSubAdminDeleteTest);

}  // namespace
}  // namespace tarvo::app
