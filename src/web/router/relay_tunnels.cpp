#include "web/router/relay_tunnels.hpp"

#include <climits>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/router.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "router/relays/apply.hpp"
#include "router/relays/bridge_ports.hpp"
#include "router/relays/deploy.hpp"
#include "router/relays/watchdog.hpp"
#include "web/request/form_readings.hpp"

namespace tarvo::web {
namespace {

// A whole number of the form, 0 when it is absent, empty, not a whole number or beyond what
// the columns hold.
int64_t form_id(const http::Args& form, const char* name, int64_t limit) {
  std::optional<std::string> text = form_text(form, name);
  if (!text) return 0;
  std::optional<int64_t> number = pytext::to_int(*text);
  if (!number || *number < -limit - 1 || *number > limit) return 0;
  return *number;
}

http::Response tunnel_not_found() {
  return routing_relay_refusal("Tunnel not found.", 404);
}

template <class M, class Row>
void save(db::Database& db, const M& model, Row& row, const Row& before) {
  db::UnitOfWork uow(db);
  uow.begin_write();
  model.update_changed(uow, row, before);
  uow.commit();
}

}  // namespace

http::Response api_routing_relay_tunnels_add(http::Request& request,
                                             const RoutingRelayServices& s) {
  const http::Args& form = request.form();
  const int64_t relay_id = form_id(form, "relay_id", INT64_MAX - 1);
  const int64_t inbound_id = form_id(form, "singbox_inbound_id", INT64_MAX - 1);
  const int64_t public_port = form_id(form, "public_port", INT_MAX);
  if (relay_id == 0 || inbound_id == 0 || public_port == 0) {
    return routing_relay_refusal("Relay, inbound and public port are required.");
  }
  std::optional<core::RoutingRelay> relay;
  {
    db::UnitOfWork uow(s.db);
    relay = core::routing_relays().get(uow, relay_id);
    if (!relay) return routing_relay_refusal("Relay not found.");
    if (!core::singbox_inbounds().get(uow, inbound_id)) {
      return routing_relay_refusal("Inbound not found.");
    }
  }

  core::RoutingRelayTunnel tunnel;
  tunnel.relay_id = relay_id;
  tunnel.singbox_inbound_id = inbound_id;
  tunnel.public_port = static_cast<int>(public_port);
  tunnel.status = "building";
  try {
    // The duplicate test, the port search, the insert and the commit under one lock.
    if (!router::routing_relay_add_tunnel_on_free_public_port(s.db, tunnel)) {
      return routing_relay_refusal("This relay already has a tunnel on public port " +
                                   std::to_string(public_port) + ".");
    }
  } catch (const router::NoFreeBridgePort& e) {
    return routing_relay_refusal(db::shown_error_text(e));
  }

  core::RoutingRelayTunnel before = tunnel;
  const router::RelayApplyResult applied = router::routing_relay_apply_panel_side(s.db);
  if (!applied.first) {
    tunnel.status = "error";
    tunnel.last_log = "Panel-side apply failed: " + applied.second.value_or("");
    save(s.db, core::routing_relay_tunnels(), tunnel, before);
    return routing_relay_refusal(*tunnel.last_log);
  }

  const nodes::SshResult result = router::routing_relay_deploy_to_relay(s.db, s.secret_key, *relay);
  tunnel.last_checked = timeutil::now_local();
  if (result.success) {
    tunnel.status = "active";
    tunnel.last_log = result.output.empty() ? "Deployed successfully." : result.output;
  } else {
    tunnel.status = "error";
    tunnel.last_log = "Relay-side deploy failed: " +
                      (result.error.empty() ? std::string("unknown error") : result.error);
  }
  {
    db::UnitOfWork uow(s.db);
    uow.begin_write();
    core::routing_relay_tunnels().update_changed(uow, tunnel, before);
    if (std::optional<core::RoutingRelay> now = core::routing_relays().get(uow, relay_id)) {
      const core::RoutingRelay relay_before = *now;
      now->status = tunnel.status;
      core::routing_relays().update_changed(uow, *now, relay_before);
    }
    uow.commit();
  }
  if (tunnel.status != "active") return routing_relay_refusal(*tunnel.last_log);
  return http::Response::json({{"success", true}, {"message", "Tunnel deployed and active."}});
}

http::Response api_routing_relay_tunnels_delete(http::Request& request,
                                                const RoutingRelayServices& s) {
  const int64_t tunnel_id = request.view_args.int_arg("tunnel_id");
  {
    db::UnitOfWork uow(s.db);
    uow.begin_write();
    std::optional<core::RoutingRelayTunnel> tunnel =
        core::routing_relay_tunnels().get(uow, tunnel_id);
    if (!tunnel) return tunnel_not_found();
    core::routing_relay_tunnels().remove(uow, tunnel_id);
    uow.commit();
    // The relay's last tunnel gone: nothing is forwarded there any more.
    uow.begin_write();
    if (core::routing_relay_tunnels().count(uow, "WHERE relay_id = :relay",
                                            {{"relay", tunnel->relay_id}}) == 0) {
      if (std::optional<core::RoutingRelay> relay =
              core::routing_relays().get(uow, tunnel->relay_id)) {
        const core::RoutingRelay before = *relay;
        relay->status = "unknown";
        if (core::routing_relays().update_changed(uow, *relay, before)) uow.commit();
      }
    }
  }
  const router::RelayApplyResult applied = router::routing_relay_apply_panel_side(s.db);
  if (!applied.first) {
    log::error("relay panel-side re-apply failed after deleting tunnel {}: {}", tunnel_id,
               applied.second.value_or(""));
  }
  return http::Response::json({{"success", true}});
}

http::Response api_routing_relay_tunnels_test(http::Request& request,
                                              const RoutingRelayServices& s) {
  const int64_t tunnel_id = request.view_args.int_arg("tunnel_id");
  std::optional<core::RoutingRelayTunnel> tunnel;
  {
    db::UnitOfWork uow(s.db);
    tunnel = core::routing_relay_tunnels().get(uow, tunnel_id);
  }
  if (!tunnel) return tunnel_not_found();
  const router::RelayTunnelCheck check = router::routing_relay_check_tunnel(s.db, *tunnel);
  {
    db::UnitOfWork uow(s.db);
    uow.begin_write();
    if (std::optional<core::RoutingRelayTunnel> now =
            core::routing_relay_tunnels().get(uow, tunnel_id)) {
      const core::RoutingRelayTunnel before = *now;
      now->last_checked = timeutil::now_local();
      core::routing_relay_tunnels().update_changed(uow, *now, before);
      uow.commit();
    }
  }
  if (check.first) {
    return http::Response::json({{"success", true}, {"message", "Public port is reachable."}});
  }
  const std::string reason = check.second.value_or("");
  if (reason == router::RELAY_NOT_FOUND) return routing_relay_refusal("Not reachable: " + reason);
  // The socket's own words ("[Errno 111] Connection refused") go to the log.
  log::warning("Tunnel {} public port {} not reachable: {}", tunnel_id, tunnel->public_port,
               reason);
  return routing_relay_refusal("Not reachable: nothing answered on public port " +
                               std::to_string(tunnel->public_port) +
                               " of the relay. Check that the relay is running and that its "
                               "firewall lets the port in, then test again.");
}

}  // namespace tarvo::web
