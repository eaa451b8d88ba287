#pragma once
// The router's rule and mapping endpoints through the web application on both engines: the real
// router apply (its sing-box check a recording stand-in behind the executable's path, scripted
// per test; systemctl and the firewall tools recording stand-ins; the domestic resolver an
// address of 127.1.3.0/24 that answers nothing), router rows made directly, the main admin's
// requests with the CSRF token, and the router part of the saved configuration read back.
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "core/model_router.hpp"
#include "core/model_servers.hpp"
#include "protocols/singbox/singbox_paths.hpp"
#include "router/router_sources.hpp"
#include "router/routing_apply.hpp"
#include "router/routing_config_apply.hpp"
#include "router/routing_dns_ir.hpp"
#include "user_route_fixture.hpp"

namespace tarvo::app::testing {

class RoutingRulesRouteTest : public UserRouteTest {
 protected:
  void before_start() override {
    standins_->install("tarvo-singbox");
    root().write(singbox::SINGBOX_BINARY_PATH, "#!/bin/sh\nexec tarvo-singbox \"$@\"\n", 0755);
    root().write(singbox::SINGBOX_CONFIG_PATH, R"({"inbounds": []})");
    router::RouterSources sources;
    sources.dns_ir_candidates = {engine() == db::Engine::postgres ? "127.1.3.102" : "127.1.3.2"};
    sources.dns_probe_port = 9;  // nothing answers there
    sources.server_ip_probe_address = "127.0.0.1";
    sources.connectivity_check_url = "https://check.test/generate_204";
    router::set_router_sources(sources);
    router::reset_routing_dns_ir_state();
    router::reset_routing_tproxy_fingerprint();
    router::install_routing_config_apply();
  }
  void before_stop() override {
    router::set_routing_apply_body({});
    router::set_router_sources({});
    router::reset_routing_dns_ir_state();
  }

  // From now on the configuration check refuses with `error` on standard error.
  void check_refuses(const std::string& error) {
    standins_->reply_to("tarvo-singbox", {"check"}, {1, "", error});
  }
  void check_passes() { standins_->reply_to("tarvo-singbox", {"check"}, {0}); }
  // Configuration checks run so far.
  size_t checks() { return standins_->calls("tarvo-singbox").size(); }

  RouteReply get(const std::string& path) { return call("GET", path, admin()); }
  RouteReply post(const std::string& path, const Fields& form = {}) {
    return call("POST", path, admin(), form);
  }

  template <class M>
  int64_t add(const db::Model<M>& model, M row) {
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { model.insert(uow, row); }));
    return row.id;
  }
  int64_t outbound(const std::string& tag, bool active = true) {
    core::RoutingNode row;
    row.tag = tag;
    row.type = "vless";
    row.config_json = R"({"type": "vless", "tag": ")" + tag + R"(", "server": "127.1.3.9"})";
    row.server = "127.1.3.9";
    row.port = 443;
    row.is_active = active;
    return add(core::routing_nodes(), row);
  }
  int64_t balancer(const std::string& name, const std::string& members = R"(["out-a"])") {
    core::RoutingGroup row;
    row.name = name;
    row.node_tags_json = members;
    return add(core::routing_groups(), row);
  }
  int64_t rule(const std::string& type, const std::string& value, const std::string& target,
               int sort_order) {
    core::RoutingRule row;
    row.type = type;
    row.value = value;
    row.target = target;
    row.sort_order = sort_order;
    return add(core::routing_rules(), row);
  }
  std::vector<core::RoutingRule> rules() {
    db::UnitOfWork uow(database());
    return core::routing_rules().select(uow, "ORDER BY sort_order, id");
  }
  std::optional<core::RoutingRule> stored_rule(int64_t id) {
    db::UnitOfWork uow(database());
    return core::routing_rules().get(uow, id);
  }
  // A sing-box inbound of the panel, hosted by `servers` (none recorded when empty).
  int64_t inbound(const std::string& tag, const std::vector<std::string>& servers = {}) {
    core::SingboxInbound row;
    row.tag = tag;
    row.type = "vless";
    row.listen_port = 20000 + static_cast<int>(tag.size());
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::singbox_inbounds().insert(uow, row);
      for (const std::string& server : servers) core::singbox_servers().add(uow, row.id, server);
    }));
    return row.id;
  }
  // An active WireGuard instance, whose subnet the router finds as a client range.
  void wireguard(const std::string& name, const std::string& subnet, const std::string& display) {
    core::WireGuardInstance row;
    row.name = name;
    row.port = 51820 + static_cast<int>(name.size());
    row.subnet = subnet;
    row.display_name = display;
    add(core::wireguard_instances(), row);
  }
  std::string settings_text() { return root().read("/root/settings.json"); }
  // The route rules of the saved configuration.
  nlohmann::json route_rules() {
    nlohmann::json config = nlohmann::json::parse(root().read(singbox::SINGBOX_CONFIG_PATH));
    return config["route"]["rules"];
  }
  // The route rules that send to `outbound`.
  std::vector<nlohmann::json> rules_to(const std::string& outbound) {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : route_rules())
      if (r.value("outbound", "") == outbound) out.push_back(r);
    return out;
  }
};

}  // namespace tarvo::app::testing
