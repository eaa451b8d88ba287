// The router's bootstrap after a start, on both engines: the executable update first (an
// unreachable update server writes no line of its own, an error escaping it is logged and the
// run goes on), the apply (a refusal logged with its message, an error ending the run), then the
// panel side of the relay bridge (a failure logged, the run going on), then the traffic figures
// read back (a failed totals load skipping the minute history).
#include "router/bootstrap.hpp"

#include <algorithm>
#include <filesystem>
#include <sstream>
#include <vector>

#include "core/model/router.hpp"
#include "core/routing_traffic_memory.hpp"
#include "router/constants.hpp"
#include "router/routing_apply_fixture.hpp"
#include "router/singbox_binary.hpp"
#include "router/singbox_update.hpp"
#include "router/traffic/figures.hpp"
#include "router/traffic/short_history.hpp"
#include "support/http_server.hpp"

namespace tarvo::router {
namespace {

class RoutingBootstrapTest : public RoutingApplyRoundTrip {
 protected:
  void SetUp() override {
    RoutingApplyRoundTrip::SetUp();
    if (IsSkipped()) return;
    core::reset_routing_traffic_memory();
    reset_singbox_sync_status();
    set_singbox_update_pause([](double) {});
    RouterSources sources = router_sources();
    sources.update_server_url = update_server_.url("");
    set_router_sources(sources);
    root().write("/etc/tarvo-singbox/.keep", "");
    // A stored total and a minute sample, to be read back by the run's last step.
    ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
      db::execute(uow,
                  "INSERT INTO routing_traffic_total (source_key, total_dl, total_ul, updated_at) "
                  "VALUES ('inbound:1', 500, 70, '2024-03-20 12:00:00.000000')");
      db::execute(uow,
                  "INSERT INTO routing_traffic_short_history (source_key, ts, total_dl, total_ul, "
                  "speed_dl, speed_ul) VALUES ('inbound:1', 1710923400, 500, 70, 0, 0)");
    }));
  }
  void TearDown() override {
    set_singbox_update_pause({});
    reset_singbox_sync_status();
    core::reset_routing_traffic_memory();
    RoutingApplyRoundTrip::TearDown();
  }
  int64_t downloaded_in_memory() {
    auto copy = routing_traffic_copy();
    auto it = copy.totals.find("inbound:1");
    return it == copy.totals.end() ? -1 : it->second.dl;
  }
  size_t minute_samples() { return routing_traffic_get_short_history("inbound:1").size(); }
  // The bootstrap's own lines in the panel log.
  std::vector<std::string> bootstrap_lines() {
    std::vector<std::string> out;
    std::istringstream in(panel_log());
    for (std::string line; std::getline(in, line);)
      if (line.find("Routing bootstrap") != std::string::npos) out.push_back(line);
    return out;
  }

  // The update server: no manifest (404) unless a test sets one.
  std::string manifest_body_;
  testing::HttpServer update_server_{[this](const testing::HttpRequest&) {
    return manifest_body_.empty() ? testing::HttpReply{404}
                                  : testing::HttpReply::json(manifest_body_);
  }};
};

TEST_P(RoutingBootstrapTest, UnreachableUpdateServerWritesNoLineAndTheOtherStepsRun) {
  routing_bootstrap_async(database());
  EXPECT_TRUE(bootstrap_lines().empty()) << panel_log();
  EXPECT_EQ(singbox_sync_status().message, "Could not reach the update server.");
  // The apply ran: the configuration is saved and the first rule set laid.
  EXPECT_TRUE(config().contains("route"));
  EXPECT_FALSE(take("netfilter-persistent").empty());
  EXPECT_EQ(downloaded_in_memory(), 500);
  EXPECT_EQ(minute_samples(), 1u);
  // No relay tunnel: the panel side of the relay bridge is torn down.
  std::vector<std::string> systemctl = take("systemctl");
  EXPECT_NE(std::find(systemctl.begin(), systemctl.end(), "systemctl stop tarvo-relay-haproxy"),
            systemctl.end());
}

TEST_P(RoutingBootstrapTest, FailedRelayBridgeIsLoggedAndTheRunGoesOn) {
  core::RoutingRelay relay;
  relay.name = "edge";
  relay.host = "127.0.0.9";
  relay.ssh_password_enc = "token";
  const int64_t relay_id = add(core::routing_relays(), relay);
  core::RoutingRelayTunnel tunnel;
  tunnel.relay_id = relay_id;
  tunnel.public_port = 443;
  tunnel.bridge_port = 28000;
  tunnel.singbox_inbound_id = inbound("vless-in");
  add(core::routing_relay_tunnels(), tunnel);
  std::filesystem::create_directories(root().path(ROUTING_RELAY_HAPROXY_CONFIG_PATH));
  routing_bootstrap_async(database());
  std::vector<std::string> lines = bootstrap_lines();
  ASSERT_EQ(lines.size(), 1u) << panel_log();
  EXPECT_NE(lines[0].find("Routing bootstrap: relay bridge re-apply failed: Could not write local "
                          "haproxy config: "),
            std::string::npos);
  EXPECT_EQ(downloaded_in_memory(), 500);
}

TEST_P(RoutingBootstrapTest, RefusedApplyAndAFailingUpdateAreLoggedAndTheRunGoesOn) {
  manifest_body_ = R"({"binary": 5})";  // the wrong shape: the update run throws
  check_answers({1, "", "FATAL[0000] bad route\n"});
  routing_bootstrap_async(database());
  std::vector<std::string> lines = bootstrap_lines();
  ASSERT_EQ(lines.size(), 2u) << panel_log();
  EXPECT_NE(lines[0].find("Routing bootstrap: sing-box binary update check failed: "),
            std::string::npos);
  EXPECT_NE(lines[1].find("Routing bootstrap: TPROXY re-apply failed: FATAL[0000] bad route"),
            std::string::npos);
  EXPECT_EQ(config_text().find("\"route\""), std::string::npos);
  EXPECT_EQ(downloaded_in_memory(), 500);
}

TEST_P(RoutingBootstrapTest, ApplyErrorEndsTheRunWithOneErrorLine) {
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) { db::execute(uow, "DROP TABLE routing_rule"); }));
  routing_bootstrap_async(database());
  std::vector<std::string> lines = bootstrap_lines();
  ASSERT_EQ(lines.size(), 1u) << panel_log();
  EXPECT_NE(lines[0].find("Routing bootstrap async failed: "), std::string::npos);
  EXPECT_EQ(downloaded_in_memory(), -1);  // the traffic step did not run
}

TEST_P(RoutingBootstrapTest, FailedTotalsLoadSkipsTheMinuteHistory) {
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "ALTER TABLE routing_traffic_total RENAME TO routing_traffic_total_gone");
  }));
  routing_bootstrap_async(database());
  std::vector<std::string> lines = bootstrap_lines();
  ASSERT_EQ(lines.size(), 1u) << panel_log();
  EXPECT_NE(lines[0].find("Routing bootstrap: traffic state restore failed: "), std::string::npos);
  EXPECT_EQ(downloaded_in_memory(), -1);
  EXPECT_EQ(minute_samples(), 0u);
}

TEST_P(RoutingBootstrapTest, WithoutSingboxNothingIsUpdatedOrAppliedAndNothingIsLogged) {
  std::filesystem::remove(root().path(singbox::SINGBOX_BINARY_PATH));
  routing_bootstrap_async(database());
  EXPECT_TRUE(bootstrap_lines().empty()) << panel_log();
  EXPECT_EQ(panel_log().find("TPROXY"), std::string::npos) << panel_log();
  // No update is tried: the update server is not asked and nothing speaks of sing-box.
  EXPECT_EQ(update_server_.request_count(), 0u);
  EXPECT_EQ(singbox_sync_status().status, "idle");
  EXPECT_EQ(panel_log().find("sing-box"), std::string::npos) << panel_log();
  // No check, no rules laid, no reload, no configuration written.
  EXPECT_TRUE(take("tarvo-singbox").empty());
  for (const std::string& line : firewall_lines()) {
    EXPECT_EQ(line.find(ROUTING_TPROXY_CHAIN_PREFIX), std::string::npos) << line;
  }
  for (const std::string& line : take("systemctl")) {
    EXPECT_EQ(line.find("tarvo-singbox"), std::string::npos) << line;
  }
  EXPECT_FALSE(root().exists(singbox::SINGBOX_CONFIG_PATH));
  // The traffic figures are read back all the same.
  EXPECT_EQ(downloaded_in_memory(), 500);
  EXPECT_EQ(minute_samples(), 1u);
}

TARVO_ON_BOTH_ENGINES(RoutingBootstrapTest);

}  // namespace
}  // namespace tarvo::router
