#include "subscription/selectable_servers.hpp"

#include <stdexcept>
#include <string>

#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"
#include "protocols/openvpn/tunnel_profile_reader.hpp"
#include "subscription/endpoint_selection.hpp"

namespace tarvo::subscription {
namespace {

using pyjson::Json;

Json entry(std::string id, std::string name) {
  return {{"id", std::move(id)}, {"name", std::move(name)}};
}

bool settings_profile_active(const Json& profile) {
  for (const char* key : {"show_openvpn", "show_cisco", "show_l2tp", "show_wg1"}) {
    if (profile_switch(profile, key)) return true;
  }
  return false;
}

bool flag(const db::Row& row, const char* column) {
  return row.integer(column).value_or(0) != 0;
}

void add_main_tunnels(const Json& settings, const std::string& main_name, std::vector<Json>& out) {
  for (const Json& profile : openvpn::main_tunnel_profiles(settings)) {
    if (!openvpn::main_tunnel_entry_usable(profile, true)) continue;
    if (!settings_profile_active(profile)) continue;
    auto id = profile.find("id");
    out.push_back(entry("main_tunnel_" + pytext::str(*id),
                        main_name + " - Tunnel: " + required_member_text(profile, "name")));
  }
}

// The online nodes in display order, each followed by its tunnel profiles, from one query.
void add_nodes(db::UnitOfWork& uow, std::vector<Json>& out) {
  const std::vector<db::Row> rows = db::query(
      uow,
      "SELECT n.id AS node_id, n.name AS node_name, "
      "CAST(n.show_main_config AS INTEGER) AS show_main_config, t.id AS profile_id, "
      "t.name AS profile_name, CAST(t.show_openvpn AS INTEGER) AS show_openvpn, "
      "CAST(t.show_cisco AS INTEGER) AS show_cisco, CAST(t.show_l2tp AS INTEGER) AS show_l2tp, "
      "CAST(t.show_wg1 AS INTEGER) AS show_wg1 "
      "FROM node n LEFT JOIN tunnel_profile t ON t.node_id = n.id "
      "WHERE n.status = :s ORDER BY n.display_order, n.id, t.id",
      {{"s", std::string("online")}});
  std::optional<int64_t> current;
  for (const db::Row& row : rows) {
    const int64_t node_id = row.integer("node_id").value();
    const std::string node_name = row["node_name"].value_or("");
    if (node_id != current) {
      current = node_id;
      if (flag(row, "show_main_config")) {
        out.push_back(
            entry("node_config_" + std::to_string(node_id), "Node: " + node_name + " - Direct"));
      }
    }
    std::optional<int64_t> profile_id = row.integer("profile_id");
    if (!profile_id) continue;
    if (!flag(row, "show_openvpn") && !flag(row, "show_cisco") && !flag(row, "show_l2tp") &&
        !flag(row, "show_wg1")) {
      continue;
    }
    out.push_back(entry("node_tunnel_" + std::to_string(*profile_id),
                        "Node: " + node_name + " - Tunnel: " + row["profile_name"].value_or("")));
  }
}

}  // namespace

std::vector<Json> get_all_selectable_servers(db::UnitOfWork& uow) {
  const std::shared_ptr<const Json> kept_settings = core::settings_snapshot();
  const Json& settings = *kept_settings;
  const std::string main_name = main_server_name(settings);
  std::vector<Json> out;
  if (profile_switch(settings, "show_mother_main_config")) {
    out.push_back(entry("main_config_0", main_name + " - Direct (Main)"));
  }
  add_main_tunnels(settings, main_name, out);
  auto multi = settings.find("multi_server_config");
  if (multi != settings.end() && multi->is_object() && profile_switch(*multi, "enabled", false)) {
    out.push_back(entry("multi_server_0", "Multi-Config (High Availability)"));
  }
  add_nodes(uow, out);
  return out;
}

std::vector<Json> get_selectable_servers_for_pages(db::UnitOfWork& uow) {
  std::vector<Json> servers = get_all_selectable_servers(uow);
  for (Json& server : servers) {
    if (server.value("id", "") == "main_config_0") {
      server["name"] = main_server_name(*core::settings_snapshot());
    }
  }
  return servers;
}

}  // namespace tarvo::subscription
