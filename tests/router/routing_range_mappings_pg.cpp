// The stored range mappings kept in step with the client ranges found in the database and in
// daemon files under a temporary root: moved ranges, several rows of one range, a range another
// mapping holds, deleted targets, the default mappings and their one-time switch-off, and the
// periodic job's apply.
#include <gtest/gtest.h>

#include <filesystem>
#include <vector>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "core/schema_upkeep.hpp"
#include "db/model.hpp"
#include "router/apply.hpp"
#include "router/constants.hpp"
#include "router/range_defaults.hpp"
#include "router/range_upkeep.hpp"
#include "support/db_engines.hpp"
#include "support/routing_traffic_rows.hpp"

namespace tarvo::router {
namespace {

using Lines = std::vector<std::string>;

class RoutingRangeMappingsTest : public testing::EngineTest {
 protected:
  void SetUp() override {
    EngineTest::SetUp();
    if (IsSkipped()) return;
    core::create_all_tables(database());
    log::setup_panel_log(root().path("/panel.log"));
    root().write(SINGBOX_BINARY_PATH, "#!/bin/sh\n", 0755);
  }
  void TearDown() override {
    set_routing_apply_body({});
    log::reset_for_tests();
    EngineTest::TearDown();
  }

  void instance(const std::string& name, const std::string& subnet, const std::string& display) {
    core::WireGuardInstance row;
    row.name = name;
    row.port = 51820 + static_cast<int>(name.size());
    row.subnet = subnet;
    row.display_name = display;
    ASSERT_TRUE(
        accepted([&](db::UnitOfWork& uow) { core::wireguard_instances().insert(uow, row); }));
  }
  // An extra OpenVPN port without a server file: its range falls back on the management port.
  void port(int public_port, int management, const std::string& display = "") {
    core::PortProtocol row;
    row.public_port = public_port;
    row.protocol = "udp";
    row.management_port = management;
    row.display_name = display;
    ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) { core::port_protocols().insert(uow, row); }));
  }
  void openvpn_server(const std::string& network) {
    root().write("/etc/openvpn/server/server.conf", "port 1194\nserver " + network + "\n");
  }
  int64_t mapping(const std::string& protocol, const std::string& range,
                  std::optional<std::string> label, const std::string& target, bool active) {
    core::RoutingRangeMapping row;
    row.protocol = protocol;
    row.range_value = range;
    row.label = std::move(label);
    row.target = target;
    row.is_active = active;
    EXPECT_TRUE(
        accepted([&](db::UnitOfWork& uow) { core::routing_range_mappings().insert(uow, row); }));
    return row.id;
  }
  void traffic(const std::string& source_key) {
    ASSERT_TRUE(accepted(
        [&](db::UnitOfWork& uow) { testing::store_traffic_source_rows(uow, source_key); }));
  }
  int64_t traffic_rows(const std::string& source_key) {
    db::UnitOfWork uow(database());
    return testing::traffic_source_rows(uow, source_key);
  }
  // Every stored mapping by id: "protocol range label target on|off".
  Lines mappings() {
    db::UnitOfWork uow(database());
    Lines out;
    for (const core::RoutingRangeMapping& row :
         core::routing_range_mappings().select(uow, "ORDER BY id")) {
      out.push_back(row.protocol + " " + row.range_value + " " + row.label.value_or("<null>") +
                    " " + (row.target.empty() ? "-" : row.target) + " " +
                    (row.is_active.value_or(false) ? "on" : "off"));
    }
    return out;
  }
  bool logged(const std::string& text) {
    return root().read("/panel.log").find(text) != std::string::npos;
  }
};

TEST_P(RoutingRangeMappingsTest, MappingsFollowTheirRangesByProtocolAndLabel) {
  instance("wg2", "10.50.0.0/24", "Office");
  openvpn_server("10.8.0.1 255.255.255.0");
  root().write("/root/settings.json", R"({"main_openvpn_display_name": "Main"})");
  mapping("wireguard", "10.40.0.0/24", "Office", "de-1", true);      // moved
  mapping("wireguard", "10.41.0.0/24", "Gone", "de-1", true);        // no longer found
  mapping("wireguard", "10.42.0.0/24", std::nullopt, "de-1", true);  // no label
  mapping("openvpn", "10.8.0.0/24", "Main", "eu", true);             // in place
  traffic("range:wireguard:10.40.0.0/24");
  traffic("range:wireguard:10.41.0.0/24");

  EXPECT_TRUE(routing_reconcile_range_mappings(database()));
  const Lines after = {
      "wireguard 10.50.0.0/24 Office de-1 on",
      "wireguard 10.41.0.0/24 Gone de-1 on",
      "wireguard 10.42.0.0/24 <null> de-1 on",
      "openvpn 10.8.0.0/24 Main eu on",
  };
  EXPECT_EQ(mappings(), after);
  EXPECT_EQ(traffic_rows("range:wireguard:10.40.0.0/24"), 0);
  EXPECT_EQ(traffic_rows("range:wireguard:10.41.0.0/24"), 3);
  EXPECT_FALSE(routing_reconcile_range_mappings(database()));

  // The operator moves the OpenVPN server's subnet: the mapping goes with it.
  openvpn_server("10.9.0.0 255.255.0.0");
  EXPECT_TRUE(routing_reconcile_range_mappings(database()));
  EXPECT_EQ(mappings()[3], "openvpn 10.9.0.0/16 Main eu on");
}

TEST_P(RoutingRangeMappingsTest, OneRowPerLabelKeepsTheRangeTheOthersAreSwitchedOff) {
  instance("wg2", "10.50.0.0/24", "Office");
  port(1195, 10001, "VIP");  // 10.8.96.0/24
  // A row holding the current range is kept as it is, even switched off.
  mapping("wireguard", "10.49.0.0/24", "Office", "de-1", true);
  mapping("wireguard", "10.50.0.0/24", "Office", "", false);
  // None holds it: the first row by id moves; the others go off unless they are already.
  mapping("openvpn_tunnel", "10.8.90.0/24", "VIP", "", false);
  mapping("openvpn_tunnel", "10.8.91.0/24", "VIP", "de-1", false);
  mapping("openvpn_tunnel", "10.8.92.0/24", "VIP", "", true);
  mapping("openvpn_tunnel", "10.8.93.0/24", "VIP", "", false);
  for (const char* key : {"range:wireguard:10.49.0.0/24", "range:openvpn_tunnel:10.8.90.0/24",
                          "range:openvpn_tunnel:10.8.91.0/24", "range:openvpn_tunnel:10.8.93.0/24"})
    traffic(key);

  EXPECT_TRUE(routing_reconcile_range_mappings(database()));
  EXPECT_EQ(mappings(), (Lines{
                            "wireguard 10.49.0.0/24 Office - off",
                            "wireguard 10.50.0.0/24 Office - off",
                            "openvpn_tunnel 10.8.96.0/24 VIP - off",
                            "openvpn_tunnel 10.8.91.0/24 VIP - off",
                            "openvpn_tunnel 10.8.92.0/24 VIP - off",
                            "openvpn_tunnel 10.8.93.0/24 VIP - off",
                        }));
  EXPECT_EQ(traffic_rows("range:wireguard:10.49.0.0/24"), 0);
  EXPECT_EQ(traffic_rows("range:openvpn_tunnel:10.8.90.0/24"), 0);
  EXPECT_EQ(traffic_rows("range:openvpn_tunnel:10.8.91.0/24"), 0);
  EXPECT_EQ(traffic_rows("range:openvpn_tunnel:10.8.93.0/24"), 3);  // already off: left alone
  EXPECT_FALSE(routing_reconcile_range_mappings(database()));
}

TEST_P(RoutingRangeMappingsTest, ARangeAnotherGroupHoldsLeavesTheGroupAsItIs) {
  // Two port instances with different names on one fallback range (management ports 300 and
  // 554 both give 10.8.47.0/24).
  port(1196, 300, "VIP");
  port(1197, 554);
  mapping("openvpn_tunnel", "10.8.47.0/24", "VIP", "de-1", true);
  mapping("openvpn_tunnel", "10.8.20.0/24", "OpenVPN (1197/udp)", "eu", true);
  mapping("openvpn_tunnel", "10.8.21.0/24", "OpenVPN (1197/udp)", "eu", true);
  const Lines before = mappings();
  int applies = 0;
  set_routing_apply_body([&](db::Database&, bool) {
    ++applies;
    return RoutingApplyResult(true, std::nullopt);
  });

  EXPECT_FALSE(routing_reconcile_range_mappings(database()));
  EXPECT_EQ(mappings(), before);
  EXPECT_TRUE(logged("10.8.47.0/24 belongs to another mapping"));
  routing_reconcile_ranges_job(database());
  EXPECT_EQ(applies, 0);

  // Once the other instance's range is free its rows follow again.
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "UPDATE port_protocol SET management_port = 555 WHERE management_port = 554");
  }));
  routing_reconcile_ranges_job(database());
  EXPECT_EQ(applies, 1);
  EXPECT_EQ(mappings(), (Lines{"openvpn_tunnel 10.8.47.0/24 VIP de-1 on",
                               "openvpn_tunnel 10.8.48.0/24 OpenVPN (1197/udp) eu on",
                               "openvpn_tunnel 10.8.21.0/24 OpenVPN (1197/udp) - off"}));
}

TEST_P(RoutingRangeMappingsTest, TheJobAppliesOnlyAfterAChangeAndLogsARefusal) {
  instance("wg2", "10.50.0.0/24", "Office");
  mapping("wireguard", "10.40.0.0/24", "Office", "de-1", true);
  std::vector<bool> forced;
  set_routing_apply_body([&](db::Database& db, bool force) {
    forced.push_back(force);
    // The reconcile committed before the apply began.
    EXPECT_FALSE(routing_reconcile_range_mappings(db));
    return RoutingApplyResult(false, "sing-box check failed");
  });
  routing_reconcile_ranges_job(database());
  EXPECT_EQ(forced, (std::vector<bool>{false}));
  EXPECT_TRUE(logged("routing range reconcile apply failed: sing-box check failed"));
  EXPECT_EQ(mappings(), (Lines{"wireguard 10.50.0.0/24 Office de-1 on"}));
  routing_reconcile_ranges_job(database());
  EXPECT_EQ(forced.size(), 1u);
}

TEST_P(RoutingRangeMappingsTest, WithoutSingboxTheJobKeepsTheRowsInStepAndAppliesNothing) {
  std::filesystem::remove(root().path(SINGBOX_BINARY_PATH));
  instance("wg2", "10.50.0.0/24", "Office");
  mapping("wireguard", "10.40.0.0/24", "Office", "de-1", true);
  int applies = 0;
  set_routing_apply_body([&](db::Database&, bool) {
    ++applies;
    return RoutingApplyResult(false, "[Errno 2] No such file or directory: 'tarvo-singbox'");
  });
  routing_reconcile_ranges_job(database());
  EXPECT_EQ(applies, 0);
  EXPECT_EQ(mappings(), (Lines{"wireguard 10.50.0.0/24 Office de-1 on"}));
  EXPECT_FALSE(logged("routing range reconcile apply failed"));
}

TEST_P(RoutingRangeMappingsTest, ClearingATargetReachesEveryReference) {
  root().write("/root/settings.json", R"({"routing_iran_default_target": "de-1"})");
  mapping("wireguard", "10.40.0.0/24", "Office", "de-1", true);
  mapping("l2tp", "10.10.0.0/24", "L2TP/IPsec", "de-10", true);
  traffic("range:wireguard:10.40.0.0/24");
  core::SingboxInbound inbound;
  inbound.tag = "vless-in";
  inbound.type = "vless";
  inbound.listen_port = 443;
  traffic("inbound:1");
  ASSERT_TRUE(accepted([&](db::UnitOfWork& uow) {
    core::singbox_inbounds().insert(uow, inbound);
    core::RoutingMapping by_inbound;
    by_inbound.singbox_inbound_id = inbound.id;
    by_inbound.target = "de-1";
    core::routing_mappings().insert(uow, by_inbound);
    for (const char* target : {"de-1", "DE-1", "de-1"}) {
      core::RoutingRule rule;
      rule.type = "domain_suffix";
      rule.value = "example.com";
      rule.target = target;
      core::routing_rules().insert(uow, rule);
    }
  }));

  EXPECT_TRUE(routing_clear_target_references(database(), "de-1"));
  EXPECT_EQ(mappings(), (Lines{"wireguard 10.40.0.0/24 Office - off",
                               "l2tp 10.10.0.0/24 L2TP/IPsec de-10 on"}));
  EXPECT_EQ(traffic_rows("range:wireguard:10.40.0.0/24"), 0);
  EXPECT_EQ(traffic_rows("inbound:1"), 3);
  {
    db::UnitOfWork uow(database());
    std::vector<core::RoutingMapping> by_inbound = core::routing_mappings().select(uow);
    ASSERT_EQ(by_inbound.size(), 1u);
    EXPECT_EQ(by_inbound[0].target, "");
    EXPECT_FALSE(by_inbound[0].is_active.value_or(true));
    std::vector<core::RoutingRule> rules = core::routing_rules().select(uow);
    ASSERT_EQ(rules.size(), 1u);
    EXPECT_EQ(rules[0].target, "DE-1");
  }
  EXPECT_EQ(pyjson::loads(root().read("/root/settings.json"))["routing_iran_default_target"],
            "direct");

  // Nothing names it: no commit, no settings write.
  const std::uint64_t commits = database().commits();
  const std::string settings = R"({"routing_iran_default_target":"eu"})";
  root().write("/root/settings.json", settings);
  EXPECT_FALSE(routing_clear_target_references(database(), "de-1"));
  EXPECT_EQ(root().read("/root/settings.json"), settings);
  // Only the Iran default names it.
  EXPECT_TRUE(routing_clear_target_references(database(), "eu"));
  EXPECT_EQ(database().commits(), commits);
  EXPECT_EQ(pyjson::loads(root().read("/root/settings.json"))["routing_iran_default_target"],
            "direct");
}

TEST_P(RoutingRangeMappingsTest, DefaultMappingsForNewRangesSwitchedOff) {
  instance("wg1", "10.201.0.0/16", "WireGuard Default");
  openvpn_server("10.8.0.0 255.255.255.0");
  port(1196, 300, "VIP");
  port(1197, 554, "VIP");  // the same key, openvpn_tunnel:10.8.47.0/24
  root().write("/root/settings.json", R"({"main_openvpn_display_name": "Main"})");
  mapping("openvpn", "10.8.0.0/24", "Main", "de-1", true);
  mapping("openvpn", "10.9.0.0/24", "Old", "direct", true);  // not found now

  routing_ensure_default_range_mappings(database());
  EXPECT_EQ(mappings(), (Lines{
                            "openvpn 10.8.0.0/24 Main de-1 on",
                            "openvpn 10.9.0.0/24 Old direct on",
                            "wireguard 10.201.0.0/16 WireGuard Default direct off",
                            "openvpn_tunnel 10.8.47.0/24 VIP direct off",
                        }));
  EXPECT_EQ(pyjson::loads(root().read("/root/settings.json"))["routing_range_default_off_migrated"],
            true);

  // Found again: nothing added, nothing committed, the settings untouched.
  const std::uint64_t commits = database().commits();
  const std::string settings = root().read("/root/settings.json");
  routing_ensure_default_range_mappings(database());
  EXPECT_EQ(database().commits(), commits);
  EXPECT_EQ(root().read("/root/settings.json"), settings);
  EXPECT_EQ(mappings().size(), 4u);

  // A deleted mapping comes back switched off; one switched on stays on.
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) {
    db::execute(uow, "DELETE FROM routing_range_mapping WHERE protocol = 'openvpn_tunnel'");
    db::execute(uow,
                "UPDATE routing_range_mapping SET is_active = :on WHERE protocol = 'wireguard'",
                {{"on", true}});
  }));
  routing_ensure_default_range_mappings(database());
  EXPECT_EQ(mappings()[2], "wireguard 10.201.0.0/16 WireGuard Default direct on");
  EXPECT_EQ(mappings()[3], "openvpn_tunnel 10.8.47.0/24 VIP direct off");
}

TEST_P(RoutingRangeMappingsTest, TheOneTimeSwitchOffOfActiveDirectMappings) {
  instance("wg1", "10.201.0.0/16", "Home");
  instance("wg2", "10.202.0.0/16", "Office");
  mapping("wireguard", "10.201.0.0/16", "Home", "direct", true);
  mapping("wireguard", "10.202.0.0/16", "Office", "de-1", true);
  mapping("wireguard", "10.203.0.0/16", "Gone", "direct", true);
  for (const char* flag : {"true", "1"}) {
    SCOPED_TRACE(flag);
    root().write("/root/settings.json",
                 std::string(R"({"routing_range_default_off_migrated": )") + flag + "}");
    routing_ensure_default_range_mappings(database());
    EXPECT_EQ(mappings()[0], "wireguard 10.201.0.0/16 Home direct on");
  }
  root().write("/root/settings.json", R"({"routing_range_default_off_migrated": false})");
  routing_ensure_default_range_mappings(database());
  EXPECT_EQ(mappings(), (Lines{
                            "wireguard 10.201.0.0/16 Home direct off",
                            "wireguard 10.202.0.0/16 Office de-1 on",
                            "wireguard 10.203.0.0/16 Gone direct on",
                        }));
  EXPECT_EQ(pyjson::loads(root().read("/root/settings.json"))["routing_range_default_off_migrated"],
            true);
  // Nothing to switch off: the member is still set.
  root().write("/root/settings.json", "{}");
  routing_ensure_default_range_mappings(database());
  EXPECT_EQ(pyjson::loads(root().read("/root/settings.json"))["routing_range_default_off_migrated"],
            true);
}

TARVO_ON_BOTH_ENGINES(RoutingRangeMappingsTest);

}  // namespace
}  // namespace tarvo::router
