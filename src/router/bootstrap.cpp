#include "router/bootstrap.hpp"

#include <exception>

#include "base/log.hpp"
#include "router/apply.hpp"
#include "router/constants.hpp"
#include "router/relays/apply.hpp"
#include "router/singbox_binary.hpp"
#include "router/singbox_update.hpp"
#include "router/traffic/short_history.hpp"
#include "router/traffic/totals.hpp"

namespace tarvo::router {

void routing_tell_singbox_setup() {
  if (singbox_binary_installed()) return;
  log::info(
      "sing-box is not set up ({} is not installed): its executable update, the router's applies "
      "at start and after the range upkeep, the rule-set downloads and the domestic-DNS watch "
      "are skipped until it is",
      SINGBOX_BINARY_PATH);
}

void routing_bootstrap_async(db::Database& db) {
  try {
    // Without the executable there is nothing to update, and no router to apply, check or
    // reload: nothing is laid again and nothing is told (the start-up said so once).
    if (singbox_binary_installed()) {
      try {
        singbox_binary_ensure_updated();
      } catch (const std::exception& e) {
        log::warning("Routing bootstrap: sing-box binary update check failed: {}", e.what());
      }
      RoutingApplyResult applied = routing_apply_and_reload(db);
      if (!applied.first)
        log::warning("Routing bootstrap: TPROXY re-apply failed: {}",
                     applied.second.value_or("None"));
    }

    RelayApplyResult bridged = routing_relay_apply_panel_side(db);
    if (!bridged.first)
      log::warning("Routing bootstrap: relay bridge re-apply failed: {}",
                   bridged.second.value_or("None"));

    try {
      routing_traffic_load_totals(db);
      routing_traffic_load_short_history(db);
    } catch (const std::exception& e) {
      log::warning("Routing bootstrap: traffic state restore failed: {}", e.what());
    }
  } catch (const std::exception& e) {
    log::error("Routing bootstrap async failed: {}", e.what());
  }
}

}  // namespace tarvo::router
