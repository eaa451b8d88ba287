// The router apply end to end on both engines: the sections it writes around a hand-made file,
// the transparent-proxy inbound and firewall rules that follow the range mappings in force (laid
// again only when their pairs change), a rejected check that changes nothing, and the reload
// only when the saved file changed unless forced.
#include <dirent.h>

#include <thread>

#include "router/check_words.hpp"
#include "router/mapping_rules.hpp"
#include "router/routing_apply_fixture.hpp"
#include "router/tproxy_rules.hpp"

namespace tarvo::router {
namespace {

using pyjson::Json;

// The commands of one clear, as the stand-ins record them.
std::vector<std::string> clear_lines() {
  std::vector<std::string> out = {"ip rule del fwmark 4 lookup 104",
                                  "ip route del local default dev lo table 104",
                                  "iptables -t mangle -D PREROUTING -j TARVORT_PREROUTING",
                                  "iptables -t mangle -D FORWARD -j TARVORT_FORWARD"};
  for (const std::string& chain : routing_tproxy_chains())
    out.push_back("iptables -t mangle -F " + chain);
  for (const std::string& chain : routing_tproxy_chains())
    out.push_back("iptables -t mangle -X " + chain);
  return out;
}

class RoutingConfigApplyTest : public RoutingApplyRoundTrip {
 protected:
  void SetUp() override {
    RoutingApplyRoundTrip::SetUp();
    if (IsSkipped()) return;
    // A unit that names no port: the router makes no rule for the panel itself.
    root().write("/etc/systemd/system/tarvocore.service", "[Service]\n");
    // Nothing laid yet: every "-D" of a jump fails at once, as on a clean machine.
    standins_->reply_to("iptables", {"-t", "mangle", "-D"}, {1, "", "No chain/target/match\n"});
  }
  // The names of the check files left in the root's /tmp.
  std::vector<std::string> check_files_left() {
    std::vector<std::string> out;
    if (DIR* dir = ::opendir(root().path("/tmp").c_str())) {
      while (dirent* entry = ::readdir(dir))
        if (std::string(entry->d_name).starts_with("tarvo-routing-check-"))
          out.push_back(entry->d_name);
      ::closedir(dir);
    }
    return out;
  }
};

Json balancer(const char* tag, const Json& members, const char* interval, int tolerance) {
  return Json{{"type", "urltest"},    {"tag", tag},
              {"outbounds", members}, {"url", "https://check.test/generate_204"},
              {"interval", interval}, {"tolerance", tolerance}};
}

TEST_P(RoutingConfigApplyTest, EmptyRouterWritesItsSectionsAroundTheHandMadeFile) {
  write_config(R"({"log": {"level": "warn"},
    "inbounds": [{"type": "vless", "tag": "panel-in", "listen_port": 443}, {"type": "mixed"},
                 {"type": "tproxy", "tag": "__routing_tproxy_in__", "listen_port": 1}],
    "outbounds": [{"type": "selector", "tag": "by-hand"}, {"type": "direct", "tag": "direct", "x": 1},
                  {"type": "vless", "tag": "old-node"}],
    "route": {"rules": [{"port": [1], "outbound": "by-hand"}]}})");
  EXPECT_EQ(apply(), RoutingApplyResult(true, std::nullopt));

  const Json saved = config();
  EXPECT_EQ(saved["log"], Json({{"level", "warn"}}));
  EXPECT_EQ(saved["inbounds"],
            Json::parse(R"([{"type": "vless", "tag": "panel-in", "listen_port": 443},
                            {"type": "mixed"}])"));
  const Json direct_only = Json::array({"direct"});
  EXPECT_EQ(saved["outbounds"], Json::array({Json{{"type", "direct"}, {"tag", "direct"}, {"x", 1}},
                                             Json{{"type", "block"}, {"tag", "block"}},
                                             balancer("dns-auto", direct_only, "10s", 50),
                                             balancer("dns-relay-auto", direct_only, "5s", 30)}));
  EXPECT_EQ(saved["dns"], Json::parse(R"({"servers": [
      {"tag": "dns-remote", "type": "tcp", "server": "8.8.8.8", "detour": "dns-relay-auto"},
      {"tag": "dns-ir", "type": "udp", "server": "127.0.0.1"}], "rules": [], "final": "dns-remote"})"));
  EXPECT_EQ(saved["route"], Json::parse(R"({"rule_set": [], "rules": [], "final": "direct",
      "default_domain_resolver": "dns-remote", "auto_detect_interface": true})"));
  EXPECT_TRUE(saved.contains("experimental"));  // the file's own upkeep still ran

  // The whole document was checked from a private file that is gone now.
  std::vector<testing::Call> checks = standins_->calls("tarvo-singbox");
  ASSERT_EQ(checks.size(), 1u);
  ASSERT_EQ(checks[0].argv.size(), 4u);
  EXPECT_EQ(checks[0].argv[1] + " " + checks[0].argv[2], "check -c");
  EXPECT_TRUE(checks[0].argv[3].starts_with(root().path("/tmp/tarvo-routing-check-")));
  EXPECT_TRUE(checks[0].argv[3].ends_with(".json"));
  EXPECT_TRUE(check_files_left().empty());
  // The first apply of the process lays the (empty) rule set: a clear and the save.
  std::vector<std::string> laid = clear_lines();
  laid.push_back("netfilter-persistent save");
  EXPECT_EQ(firewall_lines(), laid);
  EXPECT_EQ(take("systemctl"), std::vector<std::string>{"systemctl reload tarvo-singbox"});
  EXPECT_EQ(routing_dns_ir_last_applied(), kResolver);
}

TEST_P(RoutingConfigApplyTest, BlockAlreadyThereKeepsItsPlaceAndNoFileGivesTheDefaults) {
  // No file at all: the default skeleton gets "direct" first and "block" second.
  std::filesystem::create_directories(root().path("/etc/tarvo-singbox"));
  ASSERT_TRUE(apply().first);
  Json saved = config();
  EXPECT_EQ(saved["outbounds"][0], Json({{"type", "direct"}, {"tag", "direct"}}));
  EXPECT_EQ(saved["outbounds"][1], Json({{"type", "block"}, {"tag", "block"}}));
  EXPECT_EQ(saved["inbounds"], Json::array());

  write_config(
      R"({"outbounds": [{"type": "block", "tag": "block"}, {"type": "direct", "tag": "direct"}]})");
  node("de");
  ASSERT_TRUE(apply().first);
  saved = config();
  std::vector<std::string> tags;
  for (const Json& outbound : saved["outbounds"]) tags.push_back(outbound["tag"]);
  EXPECT_EQ(tags,
            (std::vector<std::string>{"block", "direct", "de", "dns-auto", "dns-relay-auto"}));
  EXPECT_EQ(saved["outbounds"][3]["outbounds"], Json::array({"de", "direct"}));
  EXPECT_EQ(saved["inbounds"], Json::array());
}

TEST_P(RoutingConfigApplyTest, RangeMappingsInForceBringTheTproxyInboundAndRulesLaidOnce) {
  write_config(R"({"inbounds": [{"type": "vless", "tag": "panel-in"}]})");
  node("de");
  rule("domain_suffix", "example.org", "de");
  mapping(inbound("panel-in"), "de");
  int64_t mapped = range("10.8.0.0/24", "de");
  root().write("/etc/systemd/system/tarvocore.service", "[Service]\nEnvironment=PANEL_PORT=8090\n");
  ASSERT_EQ(apply(), RoutingApplyResult(true, std::nullopt));

  Json saved = config();
  EXPECT_EQ(saved["inbounds"].back(), routing_tproxy_inbound_dict());
  EXPECT_EQ(saved["inbounds"].size(), 2u);
  const Json& rules = saved["route"]["rules"];
  ASSERT_EQ(rules.size(), 6u);
  EXPECT_EQ(rules[0], Json::parse(R"({"inbound": ["__routing_tproxy_in__"], "action": "sniff"})"));
  EXPECT_EQ(rules[1], Json::parse(R"({"protocol": "dns", "action": "hijack-dns"})"));
  // The panel's own port, then the destination, inbound and range rules.
  EXPECT_EQ(rules[2], Json::parse(R"({"port": [8090], "action": "route", "outbound": "direct"})"));
  EXPECT_EQ(rules[3]["domain_suffix"], Json::array({"example.org"}));
  EXPECT_EQ(rules[4]["inbound"], Json::array({"panel-in"}));
  EXPECT_EQ(
      rules[5],
      Json::parse(R"({"source_ip_cidr": ["10.8.0.0/24"], "action": "route", "outbound": "de"})"));
  std::vector<std::string> firewall = firewall_lines();
  EXPECT_EQ(firewall.size(), clear_lines().size() + 19 + 1);
  EXPECT_NE(std::ranges::find(firewall,
                              "iptables -t mangle -A TARVORT_PREROUTING -s 10.8.0.0/24 "
                              "-j TARVORT_TPROXY"),
            firewall.end());
  EXPECT_EQ(firewall.back(), "netfilter-persistent save");

  // The same (range, target) pairs under another id: the firewall is not touched, forced or not;
  // the unchanged file is not reloaded unless forced.
  standins_->clear_calls();
  ASSERT_TRUE(
      accepted([&](db::UnitOfWork& uow) { core::routing_range_mappings().remove(uow, mapped); }));
  mapped = range("10.8.0.0/24", "de");
  EXPECT_EQ(apply(), RoutingApplyResult(true, std::nullopt));
  EXPECT_TRUE(firewall_lines().empty());
  EXPECT_TRUE(take("systemctl").empty());
  EXPECT_EQ(apply(true), RoutingApplyResult(true, std::nullopt));
  EXPECT_TRUE(firewall_lines().empty());
  EXPECT_EQ(take("systemctl"), std::vector<std::string>{"systemctl reload tarvo-singbox"});

  // The last mapping goes: the inbound and the two leading rules go, and the rules are cleared.
  standins_->clear_calls();
  ASSERT_TRUE(
      accepted([&](db::UnitOfWork& uow) { core::routing_range_mappings().remove(uow, mapped); }));
  ASSERT_TRUE(apply().first);
  saved = config();
  EXPECT_EQ(saved["inbounds"], Json::parse(R"([{"type": "vless", "tag": "panel-in"}])"));
  EXPECT_EQ(saved["route"]["rules"].size(), 3u);
  EXPECT_TRUE(saved["route"]["rules"][0].contains("port"));
  std::vector<std::string> cleared = clear_lines();
  cleared.push_back("netfilter-persistent save");
  EXPECT_EQ(firewall_lines(), cleared);
  EXPECT_EQ(take("systemctl"), std::vector<std::string>{"systemctl reload tarvo-singbox"});
}

TEST_P(RoutingConfigApplyTest, RejectedCheckSavesLaysAndReloadsNothing) {
  const std::string before = R"({"inbounds": [], "outbounds": [{"type": "vless", "tag": "x"}]})";
  struct Case {
    const char* name;
    testing::Reply reply;
    std::string message;
  };
  for (const Case& c : std::vector<Case>{
           {"stderr first",
            {1, "some output\n", "FATAL[0000] outbound x: unknown\n"},
            "FATAL[0000] outbound x: unknown\n"},
           {"stdout without stderr", {2, "decode config: bad\n", ""}, "decode config: bad\n"},
           {"nothing said", {1, "", ""}, "sing-box check failed"},
       }) {
    SCOPED_TRACE(c.name);
    write_config(before);
    standins_->clear_calls();
    reset_routing_dns_ir_state();
    check_answers(c.reply);
    EXPECT_EQ(apply(true), RoutingApplyResult(false, c.message));
    EXPECT_EQ(config_text(), before);
    EXPECT_TRUE(firewall_lines().empty());
    EXPECT_TRUE(take("systemctl").empty());
    EXPECT_TRUE(check_files_left().empty());
    // The resolver counts as tried all the same.
    EXPECT_EQ(routing_dns_ir_last_applied(), kResolver);
  }
  // An executable that is not there.
  std::filesystem::remove(root().path(singbox::SINGBOX_BINARY_PATH));
  RoutingApplyResult missing = apply();
  EXPECT_FALSE(missing.first);
  // Said in plain words, the path and the system's error left to the log.
  EXPECT_EQ(missing.second, std::string(SINGBOX_NOT_INSTALLED));
  EXPECT_EQ(config_text(), before);
  EXPECT_TRUE(check_files_left().empty());
}

TEST_P(RoutingConfigApplyTest, IranDomainsRuleSetSendsTheirNamesToTheDomesticResolver) {
  root().write("/etc/tarvo-singbox/geoip-ir.srs", "srs");
  ASSERT_TRUE(apply().first);
  EXPECT_EQ(config()["dns"]["rules"], Json::array());  // geoip-ir alone names no domain

  iran_files();
  ASSERT_TRUE(apply().first);
  const Json saved = config();
  EXPECT_EQ(saved["dns"]["rules"],
            Json::parse(R"([{"rule_set": "geosite-ir", "action": "route", "server": "dns-ir"}])"));
  std::vector<std::string> sets;
  for (const Json& entry : saved["route"]["rule_set"]) sets.push_back(entry["tag"]);
  EXPECT_EQ(sets, (std::vector<std::string>{"geoip-ir", "geosite-ir"}));
  EXPECT_EQ(saved["route"]["rules"].back()["rule_set"], "geoip-ir");
}

TEST_P(RoutingConfigApplyTest, DatabaseFailureReachesTheCallerWithTheLockFree) {
  const std::string before = R"({"outbounds": []})";
  write_config(before);
  ASSERT_TRUE(accepted([](db::UnitOfWork& uow) { db::execute(uow, "DROP TABLE routing_rule"); }));
  EXPECT_ANY_THROW(apply());
  EXPECT_EQ(config_text(), before);
  bool free = false;
  std::thread([&] {
    free = routing_apply_lock().try_lock();
    if (free) routing_apply_lock().unlock();
  }).join();
  EXPECT_TRUE(free);
}

TARVO_ON_BOTH_ENGINES(RoutingConfigApplyTest);

}  // namespace
}  // namespace tarvo::router
