#include "protocols/openvpn/tunnel_profile_reader.hpp"

#include <stdexcept>
#include <utility>

#include "base/pytext.hpp"

namespace tarvo::openvpn {

using pyjson::Json;

const Json& main_tunnel_profiles(const Json& settings) {
  static const Json none = Json::array();
  auto stored = settings.find("tunnel_profiles");
  if (stored == settings.end() || stored->is_null()) return none;
  if (!stored->is_array()) throw std::runtime_error("tunnel_profiles is not a list");
  return *stored;
}

bool tunnel_id_is(const Json& stored, int64_t id) {
  if (stored.is_number_integer()) return pytext::int_of(stored) == id;
  if (stored.is_number_float()) return stored.get<double>() == static_cast<double>(id);
  return false;
}

const Json* find_main_tunnel_profile(const Json& settings, int64_t id) {
  for (const Json& entry : main_tunnel_profiles(settings)) {
    if (!entry.is_object()) throw std::runtime_error("a tunnel profile is not an object");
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
