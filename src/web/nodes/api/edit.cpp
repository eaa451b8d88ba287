#include "web/nodes/api/edit.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "nodes/agent_port_command.hpp"
#include "nodes/locks.hpp"
#include "web/nodes/api/access.hpp"
#include "web/request/column_rules.hpp"
#include "web/request/field_error.hpp"
#include "web/request/field_kinds.hpp"
#include "web/request/json_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

const Json* member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() ? nullptr : &*it;
}

// A port or MTU: a whole number of 0 or more, or its digits (of any script); null or the empty
// text clears it (the settings' default). Anything else is refused, never stored as null.
std::optional<int> port_field(const Json& body, const char* key, std::optional<int> stored) {
  const Json* value = member(body, key);
  if (!value) return stored;
  return column_number_field(*value, key);
}

// The wg1 DNS and AllowedIPs texts (a number by its digits): trimmed; empty, null, false or 0
// stores null.
std::optional<std::string> trimmed_text(const Json& value, const char* key) {
  if (!pytext::truthy(value)) return std::nullopt;
  std::string text = pytext::strip(text_or_number_field(value, key).value_or(""));
  if (text.empty()) return std::nullopt;
  return text;
}
std::optional<std::string> text_field(const Json& body, const char* key,
                                      const std::optional<std::string>& stored) {
  const Json* value = member(body, key);
  if (value) return trimmed_text(*value, key);
  return stored ? trimmed_text(Json(*stored), key) : std::nullopt;
}

// A required text column given verbatim; null and any other value that is not text are refused.
std::string required_text(const Json& body, const char* key, const std::string& stored) {
  const Json* value = member(body, key);
  if (!value) return stored;
  return field_text(*value, key);
}

// The OpenVPN port: a port number or its digits, stored as its decimal text; null keeps the
// stored port. Anything else (a fraction, words, the empty text) is refused.
std::string openvpn_port_text(const Json& body, const std::string& stored) {
  const Json* value = member(body, "openvpn_port");
  if (!value || value->is_null()) return stored;
  return port_text_field(*value, "openvpn_port");
}

std::string protocol_text(const Json& body, const std::string& stored) {
  const Json* value = member(body, "protocol");
  if (!value) return pytext::lower(stored);
  if (!value->is_string()) refuse_field("protocol", "text");
  return pytext::lower(value->get<std::string>());
}

// The edit under the node's lock; false when the row is gone meanwhile.
bool edit_node(db::Database& db, int64_t node_id, const Json& body) {
  object_or_refuse(body);
  std::lock_guard lock(nodes::node_lock(node_id));
  core::Node node;
  nodes::PortChanges changed;
  {
    db::UnitOfWork uow(db);
    uow.begin_write();
    std::optional<core::Node> found = core::nodes().get(uow, node_id);
    if (!found) return false;
    node = *found;
    const core::Node before = node;
    const std::string openvpn_port = openvpn_port_text(body, before.openvpn_port);
    const std::optional<int> cisco_port = port_field(body, "cisco_port", before.cisco_port);
    const std::optional<int> wg1_port = port_field(body, "wg1_port", before.wg1_port);
    const std::optional<std::string> wg1_dns = text_field(body, "wg1_dns", before.wg1_dns);
    const std::optional<int> wg1_mtu = port_field(body, "wg1_mtu", before.wg1_mtu);
    const std::optional<std::string> wg1_allowed_ips =
        text_field(body, "wg1_allowed_ips", before.wg1_allowed_ips);
    changed = {.cisco = before.cisco_port != cisco_port,
               .openvpn = before.openvpn_port != openvpn_port,
               .wg1 = before.wg1_port != wg1_port};

    node.name = required_text(body, "name", before.name);
    node.ip_address = required_text(body, "ip_address", before.ip_address);
    node.openvpn_port = openvpn_port;
    node.protocol = protocol_text(body, before.protocol);
    node.ssh_password = required_text(body, "ssh_password", before.ssh_password);
    node.cisco_port = cisco_port;
    node.wg1_port = wg1_port;
    node.wg1_dns = wg1_dns;
    node.wg1_mtu = wg1_mtu;
    node.wg1_allowed_ips = wg1_allowed_ips;
    refuse_changes_by_column_rules(core::nodes(), node, before);
    core::nodes().update_changed(uow, node, before);
    uow.commit();
  }
  try {
    nodes::send_port_changes(node, changed, nodes::API_EDIT_PORT_LIMITS);
  } catch (const std::exception&) {
    // The agent commands are best effort: the saved edit stands.
  }
  return true;
}

}  // namespace

http::Response api_edit_node(http::Request& request, db::Database& db) {
  if (auto refused = refuse_unless_main_admin_key(request)) return *refused;
  const int64_t node_id = request.view_args.int_arg("node_id");
  {
    db::UnitOfWork uow(db);
    if (!core::nodes().get(uow, node_id)) return reply(false, "Node not found", 404);
  }
  const Json* body = readable_json_body(request);
  if (!body) return reply(false, BODY_NOT_JSON_MESSAGE, 400);
  try {
    if (!edit_node(db, node_id, *body)) return reply(false, "Node not found", 404);
  } catch (const FieldError& e) {
    return field_error_reply(e);
  } catch (const std::exception& e) {
    return reply(false, db::shown_error_text(e), 500);
  }
  return reply(true, NODE_UPDATED_MESSAGE, 200);
}

}  // namespace tarvo::web
