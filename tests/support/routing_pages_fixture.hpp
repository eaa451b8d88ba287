#pragma once
// The router's pages and forced apply through the whole web application on loopback, on both
// engines: the real router apply over the recording "tarvo-singbox" stand-in (its "check"
// answer scripted per test), recording stand-ins for systemctl and the firewall tools, and one
// domestic resolver on loopback.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "protocols/singbox/paths.hpp"
#include "router/config_apply.hpp"
#include "router/dns_ir.hpp"
#include "router/routing_apply_fixture.hpp"
#include "router/sources.hpp"
#include "routing_rows_fixture.hpp"

namespace tarvo::app::testing {

class RoutingRouteTest : public RoutingRowsTest {
 protected:
  void before_start() override {
    RoutingRowsTest::before_start();
    router::reset_routing_dns_ir_state();
    router::reset_routing_tproxy_fingerprint();
    root().write(singbox::SINGBOX_CONFIG_PATH, R"({"inbounds": [], "outbounds": []})");
    router::RouterSources sources;
    sources.dns_ir_candidates = {"127.0.0.1"};
    sources.dns_probe_port = resolver_.port();
    sources.server_ip_probe_address = "127.0.0.1";
    sources.connectivity_check_url = "https://check.test/generate_204";
    router::set_router_sources(sources);
    router::install_routing_config_apply();
  }
  void before_stop() override {
    router::set_routing_apply_body({});
    router::set_router_sources({});
    router::reset_routing_dns_ir_state();
    router::reset_routing_tproxy_fingerprint();
    RoutingRowsTest::before_stop();
  }

  // The check's answer from now on.
  void check_answers(tarvo::testing::Reply reply) {
    standins_->reply_to("tarvo-singbox", {"check"}, reply);
  }
  // The calls of one stand-in so far, as lines.
  std::vector<std::string> calls_of(std::string_view name) {
    std::vector<std::string> out;
    for (const tarvo::testing::Call& call : standins_->calls(name)) out.push_back(call.line());
    return out;
  }
  pyjson::Json singbox_config() { return pyjson::loads(root().read(singbox::SINGBOX_CONFIG_PATH)); }

  router::EchoResolver resolver_;
};

}  // namespace tarvo::app::testing
