/*
 * Runs the real router apply inside the web application under test and gives tests short ways to
 * fill the router's tables and see what an apply did. before_start() lays an executable and a
 * first configuration under the test's root, points the router at its test sources and installs
 * the apply; before_stop() takes back the process-wide part of that. The row writers go straight
 * to the database, past the endpoints, and return the new id, which inbound_mapping() needs from
 * inbound(). The outcome is read through calls_of() and singbox_config().
 */
#pragma once
// The router's pages and api/routing/ endpoints through the whole web application on loopback,
// on both engines: the real router apply over a recording "tarvo-singbox" stand-in behind the
// executable's installed path (its "check" answer scripted per test), recording stand-ins for
// systemctl and the firewall tools, one domestic resolver on loopback, and one-line writers of
// the router's rows.
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "core/model_router.hpp"
#include "core/model_servers.hpp"
#include "protocols/singbox/singbox_paths.hpp"
#include "router/router_sources.hpp"
#include "router/routing_apply_fixture.hpp"
#include "router/routing_config_apply.hpp"
#include "router/routing_dns_ir.hpp"
#include "router/routing_node_status.hpp"
#include "user_route_fixture.hpp"

namespace tarvo::app::testing {

class RoutingRouteTest : public UserRouteTest {
 protected:
  std::vector<std::string> tools() override {
    std::vector<std::string> names = tarvo::testing::Standins::host_tools();
    names.push_back("tarvo-singbox");
    return names;
  }
  void before_start() override {
    router::reset_routing_dns_ir_state();
    router::reset_routing_tproxy_fingerprint();
    router::reset_routing_node_status();
    root().write(singbox::SINGBOX_BINARY_PATH, "#!/bin/sh\nexec tarvo-singbox \"$@\"\n", 0755);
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
    // The apply goes first, so that the real one is no longer set once the sources are back at
    // their defaults.
    router::set_routing_apply_body({});
    router::set_router_sources({});
    router::reset_routing_dns_ir_state();
    router::reset_routing_tproxy_fingerprint();
    router::reset_routing_node_status();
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
  // Read anew on each call: a test that compares two applies keeps the first result.
  pyjson::Json singbox_config() { return pyjson::loads(root().read(singbox::SINGBOX_CONFIG_PATH)); }

  // insert() writes the new id into row, which the lambda holds by reference, so it can be
  // returned afterwards. A refused write is reported without stopping the test.
  template <class M>
  int64_t add(const db::Model<M>& model, M row) {
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) { model.insert(uow, row); }));
    return row.id;
  }
  // The tag and type are spliced into the JSON unescaped, so a quote or backslash in them would
  // break the text. The server and port stand both there and in the columns, and change together.
  int64_t outbound(const std::string& tag, bool active = true, const std::string& type = "vless") {
    core::RoutingNode row;
    row.tag = tag;
    row.type = type;
    row.config_json = R"({"type": ")" + type + R"(", "tag": ")" + tag +
                      R"(", "server": "127.1.1.9", "server_port": 443})";
    row.server = "127.1.1.9";
    row.port = 443;
    row.is_active = active;
    return add(core::routing_nodes(), row);
  }
  int64_t load_balancer(const std::string& name, const std::string& members_json) {
    core::RoutingGroup row;
    row.name = name;
    row.node_tags_json = members_json;
    return add(core::routing_groups(), row);
  }
  int64_t rule(const std::string& type, const std::string& value, const std::string& target,
               int sort_order = 0) {
    core::RoutingRule row;
    row.type = type;
    row.value = value;
    row.target = target;
    row.sort_order = sort_order;
    return add(core::routing_rules(), row);
  }
  // A panel sing-box inbound hosted on `servers` ("main", "node_<id>"; none for no rows).
  int64_t inbound(const std::string& tag, const std::string& type,
                  const std::vector<std::string>& servers, bool active = true) {
    core::SingboxInbound row;
    row.tag = tag;
    row.type = type;
    // Counted up before use: the first inbound of a test listens on 20001, the second on 20002.
    row.listen_port = 20000 + static_cast<int>(++inbounds_);
    row.is_active = active;
    // One transaction for both tables; the inbound goes in first because the server rows carry its
    // id.
    EXPECT_TRUE(accepted([&](db::UnitOfWork& uow) {
      core::singbox_inbounds().insert(uow, row);
      for (const std::string& server : servers) core::singbox_servers().add(uow, row.id, server);
    }));
    return row.id;
  }
  int64_t inbound_mapping(int64_t inbound_id, const std::string& target, bool active = true) {
    core::RoutingMapping row;
    row.singbox_inbound_id = inbound_id;
    row.target = target;
    row.is_active = active;
    return add(core::routing_mappings(), row);
  }
  // An active WireGuard instance: a client range the router finds.
  int64_t wireguard(const std::string& name, const std::string& subnet,
                    std::optional<std::string> display_name = {}) {
    core::WireGuardInstance row;
    row.name = name;
    row.port = 51820 + static_cast<int>(++instances_);
    row.subnet = subnet;
    row.display_name = std::move(display_name);
    return add(core::wireguard_instances(), row);
  }
  int64_t range_mapping(const std::string& protocol, const std::string& range,
                        const std::string& target, bool active = true) {
    core::RoutingRangeMapping row;
    row.protocol = protocol;
    row.range_value = range;
    row.label = "";
    row.target = target;
    row.is_active = active;
    return add(core::routing_range_mappings(), row);
  }

  router::EchoResolver resolver_;
  // googletest makes a new fixture object for each test, so the ports begin again in each and
  // differ within one.
  int inbounds_ = 0;
  int instances_ = 0;
};

}  // namespace tarvo::app::testing
