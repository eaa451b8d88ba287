// The panel-port change on both engines: the unit under a temporary root, the settings and the
// sub-admins' ports, recording systemctl, iptables (scripted listings), ufw and
// netfilter-persistent, the panel log, and the restart on the manual clock. Also the clearing
// of one port's firewall rules.
#include "web/settings/panel_port_change.hpp"

#include <algorithm>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "core/panel_restart.hpp"
#include "core/panel_unit.hpp"
#include "core/schema_upkeep.hpp"
#include "db/error_text.hpp"
#include "support/db_engines.hpp"
#include "support/eventually.hpp"
#include "support/standins.hpp"
#include "users/sub_admin_rows.hpp"
#include "web/settings/firewall_port_rules.hpp"

namespace tarvo::web {
namespace {

using Lines = std::vector<std::string>;
using Result = std::pair<bool, std::string>;

constexpr const char* kUnit =
    "[Service]\nEnvironment=PANEL_PORT=8090\nEnvironment=ADMIN_USERNAME=admin\n"
    "ExecStart=/usr/local/bin/tarvocore --port 8090\n";

class PanelPortChangeTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    // The base set-up may skip the test; then there is nothing to prepare here.
    if (IsSkipped()) return;
    use_test_clock();
    core::create_all_tables(database());
    // The port is stored as text here, and the migration must still treat it as the number 2096.
    root().write("/root/settings.json", R"({"subscription_port": "2096"})");
    root().write(core::PANEL_UNIT_FILE, kUnit);
    log::setup_panel_log(root().path("/panel.log"));
  }
  void TearDown() override {
    timeutil::advance(10);
    core::wait_for_panel_restarts();
    log::reset_for_tests();
    EngineTest::TearDown();
  }
  // Stores a sub-admin with the given ports, where nullopt leaves a port unset. The counter gives
  // each row its own name: s1, s2 and so on.
  void sub_admin(std::optional<int> subscription_port, std::optional<int> panel_port) {
    users::testing::store_sub_admin(database(), "s" + std::to_string(++made_),
                                    [&](core::SubAdmin& row) {
                                      row.subscription_port = subscription_port;
                                      row.panel_port = panel_port;
                                    });
  }
  std::string log_text() { return root().read("/panel.log"); }
  // The commands of one tool, as lines.
  Lines lines_of(const std::string& name) {
    Lines out;
    for (const auto& call : standins_.calls(name)) out.push_back(call.line());
    return out;
  }
  // The panel restarts only once the clock has passed 4 s.
  void expect_restart_after_four_seconds() {
    // Half a second before the restart is due. The real sleep gives the waiting thread time to run
    // too early, which the next check would catch.
    timeutil::advance(3.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    // The caller must have cleared older calls, since this expects a single daemon-reload and
    // nothing else from systemctl.
    EXPECT_TRUE(lines_of("systemctl") == Lines{"systemctl daemon-reload"});
    // 3.5 + 0.5 reaches exactly 4 seconds, so the restart is due now and the wait can end.
    timeutil::advance(0.5);
    core::wait_for_panel_restarts();
    EXPECT_EQ(lines_of("systemctl"),
              (Lines{"systemctl daemon-reload", "systemctl restart tarvocore.service"}));
  }
  // Imitates iptables output with line numbers: a chain line, a column header, then the rules,
  // each starting with its number.
  static std::string listing(const std::string& chain, const Lines& rules) {
    std::string out = "Chain " + chain +
                      " (policy ACCEPT)\nnum  target     prot opt source               "
                      "destination\n";
    for (const auto& r : rules) out += r + "\n";
    return out;
  }

  testing::Standins standins_{{"systemctl", "iptables", "ufw", "netfilter-persistent"}};
  int made_ = 0;
};

TEST_P(PanelPortChangeTest, RefusedPortsChangeNothing) {
  // 1023 and 65536 lie just outside the range, and the text "1023" shows that a port sent as a
  // string meets the same bounds.
  for (const pyjson::Json& port : {pyjson::Json(80), pyjson::Json(1023), pyjson::Json(65536),
                                   pyjson::Json(0), pyjson::Json("1023")}) {
    EXPECT_EQ(update_panel_port(database(), port),
              Result(false, "Port must be 443 or between 1024 and 65535"))
        << port;
  }
  EXPECT_EQ(root().read(core::PANEL_UNIT_FILE), kUnit);
  // The refusal comes before any command, so not even a daemon-reload is recorded.
  EXPECT_TRUE(standins_.calls().empty());
  EXPECT_EQ(log_text(), "");
}

TEST_P(PanelPortChangeTest, RedirectsEveryExternalPortOnceThenRestarts) {
  // The rows and the settings give 2096 twice, 3000, 0 and 4000. Without the repeat, the 0 and the
  // unset ports, 3 external ports remain.
  sub_admin(2096, 3000);  // 2096 also the settings' subscription port
  sub_admin(std::nullopt, 0);
  sub_admin(4000, std::nullopt);
  // nat PREROUTING holds the old redirect of 2096 (and a rule of another port) on the first
  // listing; every other listing is empty.
  standins_.queue(
      "iptables",
      {.out =
           listing("PREROUTING", {"1    REDIRECT   tcp  --  0.0.0.0/0  0.0.0.0/0  tcp dpt:2096 "
                                  "redir ports 8090",
                                  "2    DNAT       tcp  --  0.0.0.0/0  0.0.0.0/0  tcp dpt:20960",
                                  "3    ACCEPT     tcp  --  0.0.0.0/0  0.0.0.0/0  tcp dpt:2096"})});

  EXPECT_EQ(update_panel_port(database(), "2053"),
            Result(true, "Port updated to 2053. Panel is restarting..."));
  // Where the unit has a PANEL_PORT assignment, only that is rewritten; the port in ExecStart
  // stays 8090.
  EXPECT_EQ(root().read(core::PANEL_UNIT_FILE),
            "[Service]\nEnvironment=PANEL_PORT=2053\nEnvironment=ADMIN_USERNAME=admin\n"
            "ExecStart=/usr/local/bin/tarvocore --port 8090\n");
  Lines iptables = lines_of("iptables");
  // Rules go from the highest number down, because iptables renumbers after each deletion: with
  // rule 1 gone first, rule 3 would have become rule 2. Rule 2 stays, since 20960 only begins with
  // 2096. The chain is then listed again, and the empty listing ends its passes.
  const Lines first_port = {
      "iptables -t nat -n -L PREROUTING --line-numbers",
      "iptables -t nat -D PREROUTING 3",
      "iptables -t nat -D PREROUTING 1",
      "iptables -t nat -n -L PREROUTING --line-numbers",
      "iptables -t nat -n -L OUTPUT --line-numbers",
      "iptables -t filter -n -L INPUT --line-numbers",
      "iptables -t nat -A PREROUTING -p tcp --dport 2096 -j REDIRECT --to-port 2053",
  };
  // The first port takes 7 commands, because of two deletions and a repeated listing. The other
  // two take 4 each, three listings and one append, so their appends stand at 7 + 3 = 10 and 10 +
  // 4 = 14.
  ASSERT_EQ(iptables.size(), first_port.size() + 2 * 4);
  EXPECT_EQ(Lines(iptables.begin(), iptables.begin() + 7), first_port);
  EXPECT_EQ(iptables[10],
            "iptables -t nat -A PREROUTING -p tcp --dport 3000 -j REDIRECT --to-port 2053");
  EXPECT_EQ(iptables[14],
            "iptables -t nat -A PREROUTING -p tcp --dport 4000 -j REDIRECT --to-port 2053");
  EXPECT_EQ(lines_of("ufw"), (Lines{"ufw delete allow 2096/tcp", "ufw delete allow 3000/tcp",
                                    "ufw delete allow 4000/tcp"}));
  EXPECT_EQ(lines_of("netfilter-persistent").size(), 4u);  // each clearing, then once more
  // The clock has not moved yet, so the save is the last command and the restart is still to come.
  EXPECT_EQ(standins_.calls().back().line(), "netfilter-persistent save");
  const std::string log = log_text();
  EXPECT_NE(log.find("Port Update: Found 3 external ports to migrate to 2053."), std::string::npos);
  for (const char* port : {"2096", "3000", "4000"}) {
    EXPECT_NE(log.find(std::string("Firewall updated: Port ") + port + " now forwards to 2053"),
              std::string::npos);
  }
  expect_restart_after_four_seconds();
}

TEST_P(PanelPortChangeTest, NoExternalPortsAndTheEdgesOfTheRange) {
  // Empty settings and no sub-admins leave no external port to migrate.
  root().write("/root/settings.json", "{}");
  for (int port : {443, 1024, 65535}) {
    // Each round starts with an empty record, as the restart check expects exactly one
    // daemon-reload.
    standins_.clear_calls();
    EXPECT_TRUE(update_panel_port(database(), port).first) << port;
    EXPECT_NE(root().read(core::PANEL_UNIT_FILE).find("PANEL_PORT=" + std::to_string(port)),
              std::string::npos);
    EXPECT_TRUE(lines_of("iptables").empty());
    // The rules are saved once even when no port was migrated.
    EXPECT_EQ(lines_of("netfilter-persistent"), Lines{"netfilter-persistent save"});
    expect_restart_after_four_seconds();
  }
  EXPECT_NE(log_text().find("Port Update: Found 0 external ports to migrate to 65535."),
            std::string::npos);
}

// A unit that names its port in ExecStart only gets that word changed; one that names no port
// fails before the firewall is touched, and nothing restarts.
TEST_P(PanelPortChangeTest, UnitWithoutAssignment) {
  root().write(core::PANEL_UNIT_FILE,
               "[Service]\nExecStart=/usr/local/bin/tarvocore --port 8090\n");
  EXPECT_TRUE(update_panel_port(database(), 2053).first);
  EXPECT_EQ(root().read(core::PANEL_UNIT_FILE),
            "[Service]\nExecStart=/usr/local/bin/tarvocore --port 2053\n");
  // The current port is read from ExecStart as well when the unit has no assignment.
  EXPECT_EQ(core::get_current_panel_port(), 2053);
  expect_restart_after_four_seconds();

  // Drops the commands of the successful change, so the empty record checked below speaks for the
  // failing call alone.
  standins_.clear_calls();
  const std::string no_port = "[Service]\nExecStart=/usr/local/bin/tarvocore\n";
  root().write(core::PANEL_UNIT_FILE, no_port);
  EXPECT_EQ(update_panel_port(database(), 2053),
            Result(false, "Error updating port: Could not determine panel port from service file"));
  EXPECT_EQ(root().read(core::PANEL_UNIT_FILE), no_port);
  // Well beyond the 4 seconds, so a restart scheduled by mistake would have been recorded by now.
  timeutil::advance(10);
  core::wait_for_panel_restarts();
  EXPECT_TRUE(standins_.calls().empty());
  EXPECT_NE(log_text().find("Critical error in update_panel_port: Could not determine panel port "
                            "from service file"),
            std::string::npos);
}

TEST_P(PanelPortChangeTest, FailuresAfterTheUnit) {
  // daemon-reload fails: the unit is rewritten already, the firewall untouched, no restart.
  standins_.queue("systemctl", {.status = 1});
  // The caller gets the general words for a system failure, not the text of the failed command.
  EXPECT_EQ(update_panel_port(database(), 2053),
            Result(false, std::string("Error updating port: ") + db::SYSTEM_FAILURE_WORDS));
  EXPECT_NE(root().read(core::PANEL_UNIT_FILE).find("PANEL_PORT=2053"), std::string::npos);
  timeutil::advance(10);
  core::wait_for_panel_restarts();
  EXPECT_EQ(lines_of("systemctl"), Lines{"systemctl daemon-reload"});
  EXPECT_TRUE(lines_of("iptables").empty());

  // One port's redirect cannot be added: logged, the other port still migrated, a success.
  standins_.clear_calls();
  // With 2096 from the settings there are now two ports. The queued systemctl failure was used up
  // by the first call, so this reload succeeds.
  sub_admin(3000, std::nullopt);
  standins_.reply_to("iptables", {"-t", "nat", "-A", "PREROUTING", "-p", "tcp", "--dport", "2096"},
                     {.status = 2, .err = "iptables: No chain/target/match by that name.\n"});
  EXPECT_TRUE(update_panel_port(database(), 2054).first);
  // 2096 is handled first and fails, so an append for 3000 at the end proves that the loop went
  // on.
  EXPECT_EQ(lines_of("iptables").back(),
            "iptables -t nat -A PREROUTING -p tcp --dport 3000 -j REDIRECT --to-port 2054");
  const std::string log = log_text();
  EXPECT_NE(log.find("Failed to migrate firewall rule for port 2096: Command '['iptables', '-t', "
                     "'nat', '-A', 'PREROUTING'"),
            std::string::npos);
  EXPECT_NE(log.find("Firewall updated: Port 3000 now forwards to 2054"), std::string::npos);
  expect_restart_after_four_seconds();

  // A port that is no number.
  EXPECT_EQ(update_panel_port(database(), "20a3"),
            Result(false, "Error updating port: invalid literal for int() with base 10: '20a3'"));
}

TEST_P(PanelPortChangeTest, ClearingSkipsReservedAndBridgePortsAndGivesUpAfterFivePasses) {
  {
    db::UnitOfWork uow(database());
    core::SingboxInbound inbound;
    inbound.tag = "in";
    inbound.type = "vless";
    // Inserting fills in the row's id, which the tunnel refers to, so the inbound and the relay
    // are stored before it.
    core::singbox_inbounds().insert(uow, inbound);
    core::RoutingRelay relay;
    relay.name = "r";
    relay.host = "203.0.113.7";
    core::routing_relays().insert(uow, relay);
    core::RoutingRelayTunnel tunnel;
    tunnel.relay_id = relay.id;
    tunnel.public_port = 443;
    // This is the port the clearing has to leave alone; it is known only from this row.
    tunnel.bridge_port = 5555;
    tunnel.singbox_inbound_id = inbound.id;
    core::routing_relay_tunnels().insert(uow, tunnel);
    uow.commit();
  }
  // 0 is no usable port, 5555 belongs to the tunnel above, and 12770 occurs in no row here, so its
  // refusal does not come from the data.
  for (int port : {0, 12770, 5555}) aggressive_clear_port_rules(database(), port);
  EXPECT_TRUE(standins_.calls().empty());

  // This reply stays the same after each deletion, so the rule seems never to go away and the
  // clearing runs into its limit of passes.
  standins_.reply_to("iptables", {"-t", "nat", "-n", "-L", "OUTPUT"},
                     {.out = listing("OUTPUT", {"1 DNAT tcp -- 0/0 0/0 tcp dpt:7000 to:x"})});
  standins_.reply_to("iptables", {"-t", "filter", "-n", "-L", "INPUT"},
                     {.status = 1, .err = "iptables: can't list\n"});
  // The blanks around the error text are deliberate input: the log line checked below has it
  // trimmed.
  standins_.reply("netfilter-persistent", {.status = 1, .err = " cannot save \n"});
  aggressive_clear_port_rules(database(), 7000);
  Lines iptables = lines_of("iptables");
  // One deletion in each of the five passes.
  EXPECT_EQ(std::count(iptables.begin(), iptables.end(), "iptables -t nat -D OUTPUT 1"), 5);
  // Giving up on nat/OUTPUT does not end the work; filter/INPUT is still examined.
  EXPECT_EQ(iptables.back(), "iptables -t filter -n -L INPUT --line-numbers");
  const std::string log = log_text();
  EXPECT_NE(log.find("aggressive_clear_port_rules: could not fully clear nat/OUTPUT for port 7000 "
                     "after 5 attempts - a stale rule may remain."),
            std::string::npos);
  EXPECT_NE(log.find("aggressive_clear_port_rules: error cleaning filter/INPUT for port 7000: "
                     "iptables: can't list"),
            std::string::npos);
  EXPECT_NE(log.find("aggressive_clear_port_rules: netfilter-persistent save failed after "
                     "clearing port 7000: cannot save"),
            std::string::npos);
}

TARVO_ON_BOTH_ENGINES(PanelPortChangeTest);

}  // namespace
}  // namespace tarvo::web
