#include "web/instances/tunnel_profile_routes.hpp"

#include <algorithm>
#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/pyjson_optional.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/rules/columns.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "protocols/openvpn/tunnel_profile_reader.hpp"
#include "web/instances/tunnel_profile_access.hpp"
#include "web/instances/tunnel_profile_body.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// A settings entry, which must be an object.
const Json& entry_object(const Json& entry) {
  if (!entry.is_object()) throw std::invalid_argument("a tunnel profile is not an object");
  return entry;
}

// ---- Listing ----

Json listed_entry(const Json& stored) {
  Json entry = entry_object(stored);
  for (const char* key : TUNNEL_SWITCHES) {
    if (!entry.contains(key)) entry[key] = true;
  }
  for (const char* key : {"allowed_wg_instances", "allowed_singbox_inbounds"}) {
    if (!entry.contains(key) || !pytext::truthy(entry[key])) entry[key] = "[]";
  }
  if (!entry.contains("allowed_openvpn_ports")) entry["allowed_openvpn_ports"] = nullptr;
  if (!entry.contains("visible")) entry["visible"] = true;
  return entry;
}

std::string list_or_empty(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : "[]";
}

Json listed_row(const core::TunnelProfile& p) {
  return {{"id", p.id},
          {"name", p.name},
          {"address", p.address},
          {"show_openvpn", p.show_openvpn},
          {"show_cisco", p.show_cisco},
          {"show_l2tp", p.show_l2tp},
          {"show_wg1", p.show_wg1},
          {"allowed_wg_instances", list_or_empty(p.allowed_wg_instances)},
          {"show_singbox", p.show_singbox},
          {"allowed_singbox_inbounds", list_or_empty(p.allowed_singbox_inbounds)},
          {"allowed_openvpn_ports", pyjson::stored(p.allowed_openvpn_ports)},
          {"visible", p.visible.value_or(true)}};
}

// The 400 answer of a field too long to store.
std::optional<http::Response> overlong_field(const TunnelFields& fields) {
  if (auto refusal = refuse_too_long_value("name", fields.name, core::SETTING_NAME_MAX))
    return refusal;
  if (auto refusal = refuse_too_long_value("address", fields.address, core::SETTING_HOST_MAX)) {
    return refusal;
  }
  for (const auto& [field, list] :
       {std::pair{"allowed_wg_instances", &fields.allowed_wg_instances},
        {"allowed_singbox_inbounds", &fields.allowed_singbox_inbounds}}) {
    if (auto refusal = refuse_too_long(field, *list, core::SETTING_TEXT_MAX)) return refusal;
  }
  if (fields.allowed_openvpn_ports) {
    return refuse_too_long("allowed_openvpn_ports", *fields.allowed_openvpn_ports,
                           core::SETTING_TEXT_MAX);
  }
  return std::nullopt;
}

// The profile's texts by the columns' rules, for a node's profile and the main server's alike (a
// name of one line, an address by the node rule), as the restore takes them.
std::optional<http::Response> refused_by_rules(const TunnelFields& fields) {
  for (const auto& [column, value] :
       {std::pair{"name", &fields.name}, {"address", &fields.address}}) {
    if (!value->is_string()) continue;
    if (rules::Refusal refused = rules::check_column(
            "tunnel_profile", column, {.text = value->get_ref<const std::string&>()})) {
      return reply(false, *refused, 400);
    }
  }
  return std::nullopt;
}

// ---- Adding ----

// The id of a new settings entry: the millisecond clock, or one more than the highest id
// already listed when that is larger (so two tunnels added in one millisecond, or after the
// clock was set back, never share one).
int64_t new_main_tunnel_id(const Json& list) {
  int64_t id = static_cast<int64_t>(timeutil::now() * 1000);
  for (const Json& entry : list) {
    if (!entry.is_object()) continue;
    auto stored = entry.find("id");
    if (stored == entry.end() || !stored->is_number_integer()) continue;
    if (std::optional<int64_t> n = pytext::int_of(*stored); n && *n < INT64_MAX) {
      id = std::max(id, *n + 1);
    }
  }
  return id;
}

std::string add_main_tunnel(const TunnelFields& fields) {
  std::string key;
  core::update_settings([&](Json& settings) {
    Json& list = settings_tunnel_list(settings);
    Json entry = Json::object();
    const int64_t id = new_main_tunnel_id(list);
    entry["id"] = id;
    fields.write_entry(entry, /*ports_always=*/true);
    list.push_back(std::move(entry));
    key = tunnel_server_key("main", id);
    return true;
  });
  return key;
}

std::string add_node_tunnel(db::UnitOfWork& uow, const TunnelFields& fields, int64_t node_id) {
  core::TunnelProfile row;
  row.server_type = "node";
  row.node_id = static_cast<int>(node_id);
  fields.write_row(row, /*ports_always=*/true);
  core::tunnel_profiles().insert(uow, row);
  const std::string key = tunnel_server_key("node", row.id);
  drop_stale_tunnel_key(uow, key);
  uow.commit();
  return key;
}

std::string ids_text(const std::set<int64_t>& ids) {
  std::string out = "[";
  for (int64_t id : ids) out += (out.size() > 1 ? ", " : "") + std::to_string(id);
  return out + "]";
}

void grant(db::Database& db, const std::string& key, const std::set<int64_t>& ids) {
  db::UnitOfWork uow(db);
  try {
    uow.begin_write();
    const int granted = grant_tunnel_key(uow, key, ids);
    if (granted > 0) {
      uow.commit();
      log::console("SUCCESS: Assigned " + log::shown(key) + " to " + std::to_string(granted) +
                   " sub-admins.");
    }
  } catch (const std::exception& e) {
    log::console(std::string("WARNING: Tunnel created but failed to assign permissions: ") +
                 e.what());
    uow.rollback();
  }
}

// ---- Editing ----

std::string edit_main_tunnel(const TunnelFields& fields, int64_t profile_id) {
  bool found = false;
  core::update_settings([&](Json& settings) {
    for (Json& entry : settings_tunnel_list(settings)) {
      const Json& read = entry_object(entry);
      auto id = read.find("id");
      if (id == read.end() || !tunnel_id_is(*id, profile_id)) continue;
      fields.write_entry(entry, /*ports_always=*/false);
      found = true;
      break;
    }
    return found;
  });
  return found ? tunnel_server_key("main", profile_id) : "";
}

std::string edit_node_tunnel(db::Database& db, const TunnelFields& fields, int64_t profile_id) {
  db::UnitOfWork uow(db);
  uow.begin_write();
  std::optional<core::TunnelProfile> row = core::tunnel_profiles().get(uow, profile_id);
  if (!row) return "";
  fields.write_row(*row, /*ports_always=*/false);
  core::tunnel_profiles().update(uow, *row);
  uow.commit();
  return tunnel_server_key("node", row->id);
}

void change_access(db::Database& db, const std::string& key, const std::set<int64_t>& ids) {
  db::UnitOfWork uow(db);
  try {
    uow.begin_write();
    replace_tunnel_access(uow, key, ids);
    uow.commit();
  } catch (const std::exception& e) {
    uow.rollback();
    log::write_exception(log::Level::error,
                         std::string("Error syncing tunnel access in edit: ") + e.what(), e);
  }
}

}  // namespace

http::Response get_tunnel_profiles(http::Request& request, db::Database& db) {
  const std::string& server_type = request.view_args["server_type"];
  Json profiles = Json::array();
  if (server_type == "main") {
    const Json settings = core::load_settings();
    for (const Json& stored : openvpn::main_tunnel_profiles(settings)) {
      if (openvpn::main_tunnel_entry_usable(stored)) profiles.push_back(listed_entry(stored));
    }
  } else if (server_type == "node") {
    const int64_t node_id = request.view_args.int_arg("node_id");
    db::UnitOfWork uow(db);
    if (core::nodes().get(uow, node_id)) {
      for (const core::TunnelProfile& p : core::node_tunnel_profiles(uow, node_id)) {
        profiles.push_back(listed_row(p));
      }
    }
  }
  return http::Response::json({{"success", true}, {"profiles", std::move(profiles)}});
}

http::Response add_tunnel_profile(http::Request& request, db::Database& db) {
  const std::string& server_type = request.view_args["server_type"];
  const Json& body = request.json();
  const TunnelFields fields = tunnel_fields(body);
  const std::set<int64_t> ids = add_form_sub_admin_ids(body);
  log::console("DEBUG: Request to add tunnel '" + log::shown(pytext::str(fields.name)) +
               "'. Target SubAdmins IDs: " + ids_text(ids));
  if (!fields.complete()) return reply(false, "Name and address are required.", 400);
  if (fields.has_control_character()) return reply(false, TUNNEL_CONTROL_MESSAGE, 400);
  if (auto refusal = overlong_field(fields)) return *refusal;
  if (auto refusal = refused_by_rules(fields)) return *refusal;

  std::string key;
  {
    db::UnitOfWork uow(db);
    try {
      if (server_type == "main") {
        key = add_main_tunnel(fields);
      } else if (server_type == "node") {
        const int64_t node_id = request.view_args.int_arg("node_id");
        uow.begin_write();
        if (!core::nodes().get(uow, node_id)) return reply(false, "Node not found.", 404);
        key = add_node_tunnel(uow, fields, node_id);
      }
    } catch (const std::exception& e) {
      uow.rollback();
      log::console(std::string("ERROR Creating Tunnel: ") + e.what());
      return http::Response::json(
          {{"success", false},
           {"message", std::string("Error creating tunnel: ") + db::shown_error_text(e)}},
          500);
    }
  }
  if (!key.empty() && !ids.empty()) grant(db, key, ids);
  return reply(true, "Profile added successfully.");
}

http::Response edit_tunnel_profile(http::Request& request, db::Database& db) {
  const std::string& server_type = request.view_args["server_type"];
  const int64_t profile_id = request.view_args.int_arg("profile_id");
  const Json& body = request.json();
  const TunnelFields fields = tunnel_fields(body);
  const std::set<int64_t> ids = edit_form_sub_admin_ids(body);
  if (!fields.complete()) return reply(false, "Name and address are required.", 400);
  if (fields.has_control_character()) return reply(false, TUNNEL_CONTROL_MESSAGE, 400);
  if (auto refusal = overlong_field(fields)) return *refusal;
  if (auto refusal = refused_by_rules(fields)) return *refusal;

  std::string key;
  if (server_type == "main") {
    key = edit_main_tunnel(fields, profile_id);
  } else if (server_type == "node") {
    key = edit_node_tunnel(db, fields, profile_id);
  }
  if (!key.empty()) change_access(db, key, ids);
  return reply(true, "Profile updated successfully.");
}

http::Response delete_tunnel_profile(http::Request& request, db::Database& db) {
  const std::string& server_type = request.view_args["server_type"];
  const int64_t profile_id = request.view_args.int_arg("profile_id");
  if (server_type == "main") {
    core::update_settings([&](Json& settings) {
      Json& list = settings_tunnel_list(settings);
      Json kept = Json::array();
      for (Json& entry : list) {
        const Json& read = entry_object(entry);
        auto id = read.find("id");
        if (id != read.end() && tunnel_id_is(*id, profile_id)) continue;
        kept.push_back(std::move(entry));
      }
      list = std::move(kept);
      return true;
    });
  } else if (server_type == "node") {
    db::UnitOfWork uow(db);
    uow.begin_write();
    if (core::tunnel_profiles().get(uow, profile_id)) {
      core::tunnel_profiles().remove(uow, profile_id);
      uow.commit();
    }
  }
  return reply(true, "Profile deleted.");
}

http::Response get_sub_admins_for_tunnel(http::Request& request, db::Database& db) {
  const std::string key =
      tunnel_server_key(request.view_args["server_type"], request.view_args.int_arg("profile_id"));
  db::UnitOfWork uow(db);
  return http::Response::json({{"success", true}, {"sub_admins", tunnel_access_list(uow, key)}});
}

}  // namespace tarvo::web
