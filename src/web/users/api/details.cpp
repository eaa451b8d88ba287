#include "web/users/api/details.hpp"

#include <cmath>
#include <functional>
#include <optional>
#include <stdexcept>
#include <vector>

#include "base/pyjson_optional.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/stored_json.hpp"
#include "db/model.hpp"
#include "subscription/protocol_server_lists.hpp"
#include "subscription/singbox_list.hpp"
#include "subscription/wireguard_lists.hpp"
#include "users/live_status.hpp"
#include "users/status.hpp"
#include "web/request/api_scope.hpp"
#include "web/request/user_scope.hpp"
#include "web/users/status_figures.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// A stored JSON list column of the user as parsed; empty or null text gives [], and so does
// text that is not JSON (named in the log once).
Json parsed_list(const core::User& user, const char* column,
                 const std::optional<std::string>& stored) {
  return core::stored_json({"user", user.id, user.username, column}, stored)
      .value_or(Json::array());
}

// The names a parsed list holds, each as text (str() of a member that is not text).
std::vector<std::string> member_names(const Json& list) {
  if (!list.is_array()) throw std::runtime_error("stored list is not a JSON list");
  std::vector<std::string> names;
  for (const Json& member : list) {
    names.push_back(member.is_string() ? member.get<std::string>() : pytext::str(member));
  }
  return names;
}

Json wg_instances(db::UnitOfWork& uow, const core::User& user, const Json& allowed,
                  const std::string& probe) {
  Json out = Json::array();
  for (const std::string& name : member_names(allowed)) {
    out.push_back({{"instance", name},
                   {"servers", subscription::get_wg_instance_server_list(uow, user, name, probe)}});
  }
  return out;
}

// The stored inbounds whose tags the list names, in id order, each with its servers.
Json singbox_inbounds(db::UnitOfWork& uow, const core::User& user, const Json& allowed,
                      const std::string& probe) {
  Json out = Json::array();
  const std::vector<std::string> tags = member_names(allowed);
  if (tags.empty()) return out;
  db::Params params;
  const std::string in = db::in_list("t", tags, params);
  for (const core::SingboxInbound& inbound :
       core::singbox_inbounds().select(uow, "WHERE tag IN (" + in + ") ORDER BY id", params)) {
    const std::string label = inbound.display_name.value_or("");
    out.push_back({{"tag", inbound.tag},
                   {"type", inbound.type},
                   {"display_name", label.empty() ? inbound.tag : label},
                   {"servers",
                    subscription::get_singbox_inbound_server_list(uow, user, inbound.tag, probe)}});
  }
  return out;
}

Json listed_if(bool on, const std::function<std::vector<Json>()>& list) {
  return on ? Json(list()) : Json::array();
}

}  // namespace

std::string display_expiry_info(const core::User& user) {
  if (user.activation_type == "flexible_days" && !user.first_connection_at) {
    if (user.pending_activation_days) {
      return std::to_string(*user.pending_activation_days) + " days (pending first connection)";
    }
    return "Pending first connection";
  }
  if (user.expiry_date) return timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE);
  return "Unlimited";
}

http::Response api_get_user_info(http::Request& request, db::Database& db,
                                 const std::string& server_ip_probe_address) {
  db::UnitOfWork uow(db);
  std::optional<core::User> found = find_user_by_name(uow, request.view_args["username"]);
  if (!found || !api_key_sees_user(request, *found)) return api_user_not_found();
  const core::User& user = *found;
  const std::string& probe = server_ip_probe_address;

  const users::LiveStatusRecord online = users::is_user_online(uow, user.username);
  const bool active = users::is_user_active(uow, user.username);
  Json remaining_days;
  if (user.expiry_date) {
    const double seconds = timeutil::diff_seconds(*user.expiry_date, timeutil::now_local());
    remaining_days = static_cast<int64_t>(std::floor(seconds / 86400.0));
  }
  const int64_t download = user.download_bytes.value_or(0);
  const int64_t upload = user.upload_bytes.value_or(0);
  const Json allowed_wg = parsed_list(user, "allowed_wg_instances", user.allowed_wg_instances);
  const Json allowed_singbox =
      parsed_list(user, "allowed_singbox_inbounds", user.allowed_singbox_inbounds);

  Json info = Json::object();
  info["success"] = true;
  info["username"] = user.username;
  info["expiry_date_actual_iso"] = iso_or_null(user.expiry_date);
  info["expiry_date_display"] = display_expiry_info(user);
  info["remaining_days"] = remaining_days;
  info["max_clients"] = pyjson::stored(user.max_clients);
  info["data_limit"] = pyjson::stored(user.data_limit);
  info["data_limit_unit"] = pyjson::stored(user.data_limit_unit);
  info["download_bytes"] = download;
  info["upload_bytes"] = upload;
  info["total_traffic_bytes"] = download + upload;
  info["is_active"] = active;
  info["is_online"] = online.active > 0;
  info["active_connections"] = online.active;
  info["allowed_nodes"] = allowed_node_texts(user);
  info["notes"] = user.notes.value_or("");
  info["activation_type"] = pyjson::stored(user.activation_type);
  info["pending_activation_days"] = pyjson::stored(user.pending_activation_days);
  info["first_connection_at_iso"] = iso_or_null(user.first_connection_at);
  info["openvpn_servers"] = subscription::get_openvpn_server_list(uow, user, probe);
  info["enable_l2tp"] = user.enable_l2tp;
  info["l2tp_password"] = pyjson::stored(user.l2tp_password);
  info["l2tp_servers"] = listed_if(
      user.enable_l2tp, [&] { return subscription::get_l2tp_server_list(uow, user, probe); });
  info["enable_cisco"] = user.enable_cisco;
  info["cisco_password"] = pyjson::stored(user.cisco_password);
  info["enable_wg1"] = user.enable_wg1;
  info["wg1_ip"] = pyjson::stored(user.wg1_ip);
  info["wg1_public_key"] = pyjson::stored(user.wg1_public_key);
  info["wg1_servers"] = listed_if(
      user.enable_wg1, [&] { return subscription::get_wg1_server_list(uow, user, probe); });
  info["allowed_wg_instances"] = allowed_wg;
  info["wg_instances"] = wg_instances(uow, user, allowed_wg, probe);
  info["cisco_servers"] = listed_if(
      user.enable_cisco, [&] { return subscription::get_cisco_server_list(uow, user, probe); });
  info["enable_singbox"] = user.enable_singbox;
  info["singbox_uuid"] = pyjson::stored(user.singbox_uuid);
  info["singbox_password"] = pyjson::stored(user.singbox_password);
  info["allowed_singbox_inbounds"] = allowed_singbox;
  info["singbox_inbounds"] =
      user.enable_singbox ? singbox_inbounds(uow, user, allowed_singbox, probe) : Json::array();
  return http::Response::json(info);
}

}  // namespace tarvo::web
