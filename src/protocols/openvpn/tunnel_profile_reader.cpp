#include "protocols/openvpn/tunnel_profile_reader.hpp"

#include <stdexcept>
#include <utility>

#include "base/pytext.hpp"
#include "core/model/stored_json.hpp"

namespace tarvo::openvpn {

using pyjson::Json;

const Json& main_tunnel_profiles(const Json& settings) {
  return core::settings_list(settings, "tunnel_profiles");
}

bool main_tunnel_entry_usable(const Json& entry, bool with_name) {
  const char* why = nullptr;
  if (!entry.is_object()) {
    why = "that is not an object";
  } else if (!entry.contains("id")) {
    why = "without an id";
  } else if (with_name && !entry.contains("name")) {
    why = "without a name";
  }
  if (why) core::name_passed_over_setting("tunnel_profiles", entry, why);
  return !why;
}

bool tunnel_id_is(const Json& stored, int64_t id) {
  if (stored.is_number_integer()) return pytext::int_of(stored) == id;
  if (stored.is_number_float()) return stored.get<double>() == static_cast<double>(id);
  return false;
}

const Json* find_main_tunnel_profile(const Json& settings, int64_t id) {
  for (const Json& entry : main_tunnel_profiles(settings)) {
    if (!entry.is_object()) {
      main_tunnel_entry_usable(entry);
      continue;
    }
    auto stored = entry.find("id");
    if (stored == entry.end()) continue;
    if (tunnel_id_is(*stored, id)) return &entry;
  }
  return nullptr;
}

std::vector<core::TunnelProfile> node_tunnel_profile_rows(db::UnitOfWork& uow) {
  return core::tunnel_profiles().select(uow, "WHERE server_type = :t ORDER BY id", {{"t", "node"}});
}

std::map<int64_t, std::vector<core::TunnelProfile>> tunnel_profile_rows_by_node(
    db::UnitOfWork& uow) {
  std::map<int64_t, std::vector<core::TunnelProfile>> out;
  for (core::TunnelProfile& row :
       core::tunnel_profiles().select(uow, "WHERE node_id IS NOT NULL ORDER BY id")) {
    const int64_t node_id = *row.node_id;
    out[node_id].push_back(std::move(row));
  }
  return out;
}

}  // namespace tarvo::openvpn
