#pragma once
// The router's rule and mapping endpoints through the web application on both engines (the
// router route fixture: the real apply over the sing-box stand-in), with the main admin's
// requests, the configuration check's answer scripted in one line, and the stored rules and the
// route rules of the saved configuration read back.
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/routing_pages_fixture.hpp"

namespace tarvo::app::testing {

class RoutingRulesRouteTest : public RoutingRouteTest {
 protected:
  // From now on the configuration check refuses with `error` on standard error, or passes.
  void check_refuses(const std::string& error) { check_answers({1, "", error}); }
  void check_passes() { check_answers({0}); }
  // Configuration checks run so far.
  size_t checks() { return calls_of("tarvo-singbox").size(); }

  RouteReply get(const std::string& path) { return call("GET", path, admin()); }
  RouteReply post(const std::string& path, const Fields& form = {}) {
    return call("POST", path, admin(), form);
  }

  std::vector<core::RoutingRule> rules() {
    db::UnitOfWork uow(database());
    return core::routing_rules().select(uow, "ORDER BY sort_order, id");
  }
  std::optional<core::RoutingRule> stored_rule(int64_t id) {
    db::UnitOfWork uow(database());
    return core::routing_rules().get(uow, id);
  }
  std::string settings_text() { return root().read("/root/settings.json"); }
  // The route rules of the saved configuration that send to `outbound`.
  std::vector<nlohmann::json> rules_to(const std::string& outbound) {
    const nlohmann::json config(singbox_config());
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : config["route"]["rules"])
      if (r.value("outbound", "") == outbound) out.push_back(r);
    return out;
  }
};

}  // namespace tarvo::app::testing
