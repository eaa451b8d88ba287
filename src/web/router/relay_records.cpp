#include "web/router/relay_records.hpp"

#include <climits>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/router.hpp"
#include "core/rules/rows.hpp"
#include "db/error_text.hpp"
#include "router/relays/apply.hpp"
#include "router/relays/deploy.hpp"
#include "router/relays/password.hpp"
#include "router/relays/views.hpp"
#include "web/request/form_readings.hpp"

namespace tarvo::web {
namespace {

// The fields of the add and edit forms as they are read.
struct RelayFields {
  std::string name;
  std::string host;
  int ssh_port = 22;
  std::string ssh_user = "root";
  std::string ssh_password;
};

std::string stripped(const http::Args& form, const char* name) {
  return pytext::strip(form_text(form, name).value_or(""));
}

RelayFields read_fields(const http::Args& form) {
  RelayFields fields;
  fields.name = stripped(form, "name");
  fields.host = stripped(form, "host");
  // Absent, not an integer, 0, or beyond what the column holds: the SSH default.
  if (std::optional<std::string> port = form_text(form, "ssh_port")) {
    std::optional<int64_t> number = pytext::to_int(*port);
    if (number && *number != 0 && *number >= INT_MIN && *number <= INT_MAX) {
      fields.ssh_port = static_cast<int>(*number);
    }
  }
  if (std::string user = stripped(form, "ssh_user"); !user.empty()) fields.ssh_user = user;
  fields.ssh_password = form_text(form, "ssh_password").value_or("");
  return fields;
}

// Refuses (std::invalid_argument) a field wider than its column.
void check_widths(const RelayFields& fields) {
  check_text_length("Name", fields.name, ROUTING_RELAY_NAME_LENGTH);
  check_text_length("Host", fields.host, ROUTING_RELAY_HOST_LENGTH);
  check_text_length("SSH user", fields.ssh_user, ROUTING_RELAY_USER_LENGTH);
}

std::string in_quotes(const std::string& name) {
  return "\"" + name + "\"";
}

std::string name_taken(const std::string& name) {
  return "A relay named " + in_quotes(name) + " already exists.";
}

// The relay other than `except` that holds exactly this name.
bool name_held(db::UnitOfWork& uow, const std::string& name, int64_t except = 0) {
  return core::routing_relays()
      .first(uow, "WHERE name = :name AND id <> :id", {{"name", name}, {"id", except}})
      .has_value();
}

http::Response success(const std::string& message) {
  return http::Response::json({{"success", true}, {"message", message}});
}

std::string text_or(const std::string& text, const char* fallback) {
  return text.empty() ? fallback : text;
}

}  // namespace

http::Response routing_relay_refusal(const std::string& message, int status) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

http::Response api_routing_relays_list(http::Request&, const RoutingRelayServices& s) {
  db::UnitOfWork uow(s.db);
  pyjson::Json relays = pyjson::Json::array();
  for (const core::RoutingRelay& relay :
       core::routing_relays().select(uow, "ORDER BY created_at DESC, id DESC")) {
    relays.push_back(router::routing_relay_dict(relay));
  }
  pyjson::Json tunnels = pyjson::Json::array();
  for (const core::RoutingRelayTunnel& tunnel :
       core::routing_relay_tunnels().select(uow, "ORDER BY created_at DESC, id DESC")) {
    tunnels.push_back(router::routing_relay_tunnel_dict(uow, tunnel));
  }
  return http::Response::json({{"success", true}, {"relays", relays}, {"tunnels", tunnels}});
}

http::Response api_routing_relays_add(http::Request& request, const RoutingRelayServices& s) {
  const RelayFields fields = read_fields(request.form());
  if (fields.name.empty() || fields.host.empty() || fields.ssh_password.empty()) {
    return routing_relay_refusal("Name, host and SSH password are required.");
  }
  try {
    check_widths(fields);
  } catch (const std::invalid_argument& e) {
    return routing_relay_refusal(db::shown_error_text(e));
  }
  db::UnitOfWork uow(s.db);
  uow.begin_write();
  if (name_held(uow, fields.name)) return routing_relay_refusal(name_taken(fields.name));
  core::RoutingRelay relay;
  relay.name = fields.name;
  relay.host = fields.host;
  relay.ssh_port = fields.ssh_port;
  relay.ssh_user = fields.ssh_user;
  relay.ssh_password_enc =
      router::routing_relay_encrypt_password(s.secret_key, fields.ssh_password);
  relay.status = "unknown";
  // Every column by its rule, as the restore takes it.
  if (auto refused = rules::row_refusal(core::routing_relays(), relay)) {
    return routing_relay_refusal(refused->message);
  }
  core::routing_relays().insert(uow, relay);
  uow.commit();
  return http::Response::json({{"success", true},
                               {"message", "Relay " + in_quotes(relay.name) + " added."},
                               {"relay_id", relay.id}});
}

http::Response api_routing_relays_edit(http::Request& request, const RoutingRelayServices& s) {
  const int64_t relay_id = request.view_args.int_arg("relay_id");
  core::RoutingRelay relay;
  std::vector<core::RoutingRelayTunnel> bridged;
  {
    db::UnitOfWork uow(s.db);
    std::optional<core::RoutingRelay> found = core::routing_relays().get(uow, relay_id);
    if (!found) return routing_relay_refusal("Relay not found.", 404);
    relay = *found;
    const RelayFields fields = read_fields(request.form());
    if (fields.name.empty() || fields.host.empty()) {
      return routing_relay_refusal("Name and host are required.");
    }
    try {
      check_widths(fields);
    } catch (const std::invalid_argument& e) {
      return routing_relay_refusal(db::shown_error_text(e));
    }
    uow.begin_write();
    if (name_held(uow, fields.name, relay_id))
      return routing_relay_refusal(name_taken(fields.name));
    const core::RoutingRelay before = relay;
    relay.name = fields.name;
    relay.host = fields.host;
    relay.ssh_port = fields.ssh_port;
    relay.ssh_user = fields.ssh_user;
    if (!fields.ssh_password.empty()) {
      relay.ssh_password_enc =
          router::routing_relay_encrypt_password(s.secret_key, fields.ssh_password);
    }
    if (auto refused = rules::changed_refusal(core::routing_relays(), relay, before)) {
      return routing_relay_refusal(refused->message);
    }
    core::routing_relays().update_changed(uow, relay, before);
    bridged = core::routing_relay_tunnels().select(
        uow, "WHERE relay_id = :relay AND bridge_port IS NOT NULL ORDER BY id",
        {{"relay", relay_id}});
    uow.commit();
  }
  if (bridged.empty()) return success("Relay " + in_quotes(relay.name) + " updated.");

  // The relay side with the new login, outside any transaction: it may take up to a minute.
  const nodes::SshResult result = router::routing_relay_deploy_to_relay(s.db, s.secret_key, relay);
  const std::string error = text_or(result.error, "unknown error");
  {
    db::UnitOfWork uow(s.db);
    uow.begin_write();
    if (std::optional<core::RoutingRelay> now = core::routing_relays().get(uow, relay_id)) {
      const core::RoutingRelay before = *now;
      now->status = result.success ? "active" : "error";
      now->last_checked = timeutil::now_local();
      core::routing_relays().update_changed(uow, *now, before);
    }
    for (core::RoutingRelayTunnel& tunnel : bridged) {
      const core::RoutingRelayTunnel before = tunnel;
      tunnel.status = result.success ? "active" : "error";
      tunnel.last_log = result.success ? text_or(result.output, "Redeployed after edit.")
                                       : "Redeploy after edit failed: " + error;
      core::routing_relay_tunnels().update_changed(uow, tunnel, before);
    }
    uow.commit();
  }
  if (!result.success) {
    return routing_relay_refusal("Relay updated, but redeploying its tunnels failed: " + error);
  }
  return success("Relay " + in_quotes(relay.name) + " updated and its tunnels redeployed.");
}

http::Response api_routing_relays_delete(http::Request& request, const RoutingRelayServices& s) {
  const int64_t relay_id = request.view_args.int_arg("relay_id");
  {
    db::UnitOfWork uow(s.db);
    uow.begin_write();
    if (!core::routing_relays().get(uow, relay_id)) {
      return routing_relay_refusal("Relay not found.", 404);
    }
    core::delete_routing_relay(uow, relay_id);
    uow.commit();
  }
  const router::RelayApplyResult applied = router::routing_relay_apply_panel_side(s.db);
  if (!applied.first) {
    log::error("relay panel-side re-apply failed after deleting relay {}: {}", relay_id,
               applied.second.value_or(""));
  }
  return http::Response::json({{"success", true}});
}

}  // namespace tarvo::web
