#include "web/instances/port_add.hpp"

#include <cstdint>
#include <exception>
#include <limits>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/rules/columns.hpp"
#include "db/error_text.hpp"
#include "protocols/openvpn/instance_control.hpp"
#include "protocols/openvpn/port_instances.hpp"
#include "web/request/field_error.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// What tells the two views apart.
struct AddVariant {
  bool panel;  // reads display_name; messages of the page
  const char* missing;
  const char* invalid_port;
};
constexpr AddVariant PANEL{true, "Port, protocol, and at least one server are required.",
                           "Invalid port number."};
constexpr AddVariant API{false, "Missing info.", "Invalid port."};

struct AddRequest {
  Json port_sent;
  int64_t public_port = 0;
  std::string protocol;  // lower case
  Json server_ids;
  std::string display_name;  // trimmed; panel only
};

const Json& field(const Json& body, const char* key) {
  static const Json null_value = nullptr;
  auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

// The protocol in lower case, or nothing when it is not text naming udp or tcp.
std::optional<std::string> protocol_of(const Json& value) {
  if (!value.is_string()) return std::nullopt;
  std::string lower = pytext::lower(value.get<std::string>());
  if (lower != "udp" && lower != "tcp") return std::nullopt;
  return lower;
}

int column_int(int64_t value) {
  if (value < std::numeric_limits<int>::min() || value > std::numeric_limits<int>::max()) {
    throw std::out_of_range("integer out of range: " + std::to_string(value));
  }
  return static_cast<int>(value);
}

// The instance of the request: found, relabelled (panel) or created, each change committed.
core::PortProtocol instance_for(db::UnitOfWork& uow, const AddRequest& in, bool panel) {
  uow.begin_write();
  std::optional<core::PortProtocol> found =
      openvpn::find_port_instance(uow, in.public_port, in.protocol);
  if (!found) {
    core::PortProtocol row;
    row.public_port = column_int(in.public_port);
    row.protocol = in.protocol;
    row.management_port = column_int(openvpn::management_port_for(in.public_port, in.protocol));
    if (panel && !in.display_name.empty()) row.display_name = in.display_name;
    core::port_protocols().insert(uow, row);
    uow.commit();
    return row;
  }
  if (panel && !in.display_name.empty() && found->display_name != in.display_name) {
    core::PortProtocol before = *found;
    found->display_name = in.display_name;
    core::port_protocols().update_changed(uow, *found, before);
    uow.commit();
  }
  return *found;
}

// Sets the instance up on every named server that lacks it, then stores their assignments
// together. No transaction stays open while the servers are worked on.
void assign(db::Database& db, const AddRequest& in, bool panel) {
  core::PortProtocol instance;
  std::set<std::string> assigned;
  std::map<int64_t, core::Node> nodes;
  {
    db::UnitOfWork uow(db);
    instance = instance_for(uow, in, panel);
    for (const std::string& server : core::port_servers().servers_of(uow, instance.id)) {
      assigned.insert(server);
    }
    for (core::Node& node : core::nodes().select(uow)) nodes.emplace(node.id, std::move(node));
  }
  std::vector<std::string> added;
  for (const Json& value : in.server_ids) {
    std::string server = value.get<std::string>();
    if (assigned.count(server)) continue;
    std::optional<core::Node> node;
    if (std::optional<int64_t> node_id = openvpn::server_node_id(server)) {
      auto it = nodes.find(*node_id);
      if (it == nodes.end()) {
        log::warning("Port instance {}/{}: {} names no node; skipped.", instance.public_port,
                     instance.protocol, log::shown(server));
        continue;
      }
      node = it->second;
    }
    assigned.insert(server);
    added.push_back(server);
    openvpn::manage_instance_on_server(instance, "add", node);
  }
  db::UnitOfWork uow(db);
  uow.begin_write();
  for (const std::string& server : added) core::port_servers().add(uow, instance.id, server);
  uow.commit();
}

http::Response add(http::Request& request, db::Database& db, const AddVariant& variant) {
  const Json& body = object_or_refuse(request.json());
  AddRequest in;
  in.port_sent = field(body, "public_port");
  const Json& protocol = field(body, "protocol");
  in.server_ids = body.contains("server_ids") ? body["server_ids"] : Json::array();
  if (variant.panel && body.contains("display_name")) {
    const Json& label = body["display_name"];
    in.display_name = pytext::strip(field_text(label, "display_name"));
  }

  std::optional<std::string> lower = protocol_of(protocol);
  if (!pytext::truthy(in.port_sent) || !lower || !in.server_ids.is_array() ||
      in.server_ids.empty()) {
    return reply(false, variant.missing, 400);
  }
  in.protocol = *lower;
  std::optional<int64_t> port =
      in.port_sent.is_boolean() ? std::nullopt : pytext::int_of(in.port_sent);
  if (!port) return reply(false, variant.invalid_port, 400);
  in.public_port = *port;
  // Every identifier is read before any server is worked on.
  for (const Json& value : in.server_ids) {
    if (!value.is_string() || !readable_server_id(value.get<std::string>()))
      refuse_field("server_ids", "a list of server ids (main or node_<id>)");
  }
  // The instance's columns by their rules, as the restore takes them: its management port is its
  // public port and 10000 (UDP) or 20000 (TCP), which a port of its own must still be.
  const std::pair<const char*, rules::Stored> columns[] = {
      {"public_port", {.text = "", .whole = in.public_port}},
      {"management_port",
       {.text = "", .whole = openvpn::management_port_for(in.public_port, in.protocol)}},
      {"display_name", {.text = in.display_name}}};
  for (const auto& [column, value] : columns) {
    if (rules::Refusal refused = rules::check_column("port_protocol", column, value)) {
      return reply(false, *refused, 400);
    }
  }

  try {
    assign(db, in, variant.panel);
  } catch (const std::exception& e) {
    if (variant.panel)
      return reply(false, std::string("An internal error occurred: ") + db::shown_error_text(e),
                   500);
    return reply(false, db::shown_error_text(e), 500);
  }
  if (!variant.panel) return reply(true, "Port configured on selected servers.", 201);
  return reply(true,
               "Instance " + pytext::str(in.port_sent) + "/" + pytext::upper(in.protocol) +
                   " configured on selected servers.",
               200);
}

// A wrongly typed field is the client's error.
http::Response add_or_refuse(http::Request& request, db::Database& db, const AddVariant& variant) {
  try {
    return add(request, db, variant);
  } catch (const FieldError& e) {
    return field_error_reply(e);
  }
}

}  // namespace

bool readable_server_id(const std::string& identifier) {
  try {
    openvpn::server_node_id(identifier);
    return true;
  } catch (const std::invalid_argument&) {
    return false;
  }
}

http::Response add_port_protocol(http::Request& request, db::Database& db) {
  return add_or_refuse(request, db, PANEL);
}

http::Response add_port_protocol_api(http::Request& request, db::Database& db) {
  if (api_identity(request).user_role != "main_admin") {
    return reply(false, "Permission denied", 403);
  }
  return add_or_refuse(request, db, API);
}

}  // namespace tarvo::web
