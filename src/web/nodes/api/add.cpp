#include "web/nodes/api/add.hpp"

#include <utility>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/rules/rows.hpp"
#include "db/error_text.hpp"
#include "nodes/ssh_login.hpp"
#include "provisioning/provision_task.hpp"
#include "web/nodes/creation.hpp"
#include "web/request/field_error.hpp"
#include "web/request/field_kinds.hpp"
#include "web/request/json_body.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

const Json* member(const Json& body, const char* key) {
  auto it = body.find(key);
  return it == body.end() || it->is_null() ? nullptr : &*it;
}

// A text field: a false value reads as the empty text (a required field is then missing); any
// other value that is no text is refused, as its str() would be stored or, for the address,
// dialled.
std::string text_of(const Json& value, const char* key) {
  if (!value.is_string() && !pytext::truthy(value)) return "";
  return field_text(value, key);
}

std::string text_member(const Json& body, const char* key, const char* fallback) {
  const Json* value = member(body, key);
  return value ? text_of(*value, key) : fallback;
}

// The Cisco port: a whole number or its digits, the number 0 and the empty text none (the
// settings' default); anything else is refused, never stored as none.
std::optional<int> cisco_port_of(const Json* value) {
  if (!value || *value == 0) return std::nullopt;
  return column_number_field(*value, "cisco_port");
}

// A switch of the body, `fallback` when it is absent or null.
bool switch_member(const Json& body, const char* key, bool fallback) {
  const Json* value = member(body, key);
  return value ? switch_field(*value, key) : fallback;
}

// Every node holds its name and address, whatever its status; the new node goes to every
// sub-admin.
constexpr NodeCreationRules kApiCreation{.deleting_nodes_count = true, .grant_to_sub_admins = true};

void delete_node_quietly(db::Database& db, int64_t node_id) noexcept {
  try {
    db::UnitOfWork uow(db);
    core::nodes().remove(uow, node_id);
    uow.commit();
  } catch (...) {
    // the creation's own error is what the caller hears of
  }
}

}  // namespace

NewNodeRequest read_new_node_request(const Json& body) {
  NewNodeRequest out;
  core::Node& node = out.node;
  const Json *name = member(body, "name"), *address = member(body, "ip_address"),
             *password = member(body, "ssh_password");
  out.complete = name && address && password && pytext::truthy(*name) && pytext::truthy(*address) &&
                 pytext::truthy(*password);
  if (name) node.name = text_of(*name, "name");
  if (address) node.ip_address = text_of(*address, "ip_address");
  if (password) node.ssh_password = text_of(*password, "ssh_password");
  if (const Json* port = member(body, "openvpn_port")) {
    node.openvpn_port = port_text_field(*port, "openvpn_port");
  } else {
    node.openvpn_port = "1194";
  }
  if (const Json* protocol = member(body, "protocol")) {
    if (!protocol->is_string()) refuse_field("protocol", "text");
    node.protocol = pytext::lower(protocol->get<std::string>());
  } else {
    node.protocol = "udp";
  }
  node.show_main_config = switch_member(body, "show_main_config", true);
  node.communication_method = text_member(body, "communication_method", "wireguard");
  node.cisco_port = cisco_port_of(member(body, "cisco_port"));
  out.sync_all_users = switch_member(body, "sync_all_users", false);
  const Json* endpoint = member(body, "main_server_endpoint");
  out.main_server_endpoint = !endpoint               ? ""
                             : endpoint->is_string() ? endpoint->get<std::string>()
                                                     : pytext::str(*endpoint);
  return out;
}

http::Response api_add_node(http::Request& request, const UserCreationServices& services) {
  if (api_identity(request).user_role != "main_admin") {
    return reply(false, "Permission denied: Main admin API key required.", 403);
  }
  const Json* read = readable_json_body(request);
  if (!read || !pytext::truthy(*read)) return reply(false, BODY_NOT_JSON_MESSAGE, 400);
  const Json& body = *read;
  NewNodeRequest wanted;
  try {
    wanted = read_new_node_request(object_or_refuse(body));
  } catch (const FieldError& e) {
    return field_error_reply(e);
  }
  if (!wanted.complete) {
    return reply(false, "Missing required fields: name, ip_address, ssh_password", 400);
  }
  // Every column by its rule, as the forms and the restore take it.
  if (auto refused = rules::row_refusal(core::nodes(), wanted.node)) {
    return reply(false, refused->message, 400);
  }
  db::Database& db = services.panel.db();
  const char* taken = "Node with this name or IP already exists";
  if (node_name_or_address_taken(db, wanted.node, kApiCreation)) return reply(false, taken, 409);

  nodes::SshResult login = nodes::ssh_login_test(wanted.node.ip_address, wanted.node.ssh_password);
  if (!login.success) {
    return reply(false, "SSH connection failed. Check IP/Password. Error: " + login.error, 400);
  }

  std::optional<int64_t> node_id;
  try {
    node_id = store_new_node(db, wanted.node, kApiCreation);
    if (!node_id) return reply(false, taken, 409);
    provision::start_provision_new_node(
        {db, services.node_session, services.live, services.installer}, *node_id,
        wanted.sync_all_users, wanted.main_server_endpoint);
    return http::Response::json(
        {{"success", true},
         {"message", "Node created and installation started in background."},
         {"node_id", *node_id}},
        202);
  } catch (const std::exception& e) {
    // A row committed before the failure does not stay behind.
    if (node_id) delete_node_quietly(db, *node_id);
    log::write_exception(log::Level::error, std::string("API Error in add_node: ") + e.what(), e);
    return reply(false, std::string("Error initiating node creation: ") + db::shown_error_text(e),
                 500);
  }
}

}  // namespace tarvo::web
