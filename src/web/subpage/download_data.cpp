#include "web/subpage/download_data.hpp"

#include <cstdint>
#include <exception>
#include <optional>
#include <string>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "subscription/links.hpp"
#include "subscription/node_names.hpp"
#include "subscription/openvpn_download_groups.hpp"
#include "subscription/protocol_server_lists.hpp"
#include "subscription/singbox_list.hpp"
#include "subscription/wireguard_lists.hpp"
#include "users/device_records.hpp"
#include "users/singbox_credentials.hpp"
#include "web/request/entry.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// One {tag, display_name (else the tag), type, servers with share_link} per active inbound the
// user's allowed_singbox_inbounds names that has entries for the user.
Json singbox_groups(db::UnitOfWork& uow, core::User& user, const std::string& username,
                    const std::string& probe_address) {
  const subscription::NodeNames names = subscription::NodeNames::users;
  Json groups = Json::array();
  if (!user.enable_singbox || !user.allowed_singbox_inbounds ||
      user.allowed_singbox_inbounds->empty()) {
    return groups;
  }
  const std::vector<std::string> tags =
      subscription::stored_text_list(user.allowed_singbox_inbounds);
  if (!tags.empty()) users::store_user_singbox_credentials(uow, user);
  for (const std::string& tag : tags) {
    try {
      std::optional<core::SingboxInbound> inbound = core::singbox_inbounds().first(
          uow, "WHERE tag = :t AND is_active = :a", {{"t", tag}, {"a", true}});
      if (!inbound) continue;
      std::vector<Json> servers =
          subscription::get_singbox_inbound_server_list(uow, user, tag, probe_address, names);
      if (servers.empty()) continue;
      for (Json& entry : servers) {
        entry["share_link"] =
            subscription::entry_share_link(*inbound, user, tag, entry).value_or("");
      }
      const std::string label = inbound->display_name.value_or("");
      groups.push_back({{"tag", tag},
                        {"display_name", label.empty() ? tag : label},
                        {"type", inbound->type},
                        {"servers", std::move(servers)}});
    } catch (const std::exception& e) {
      log::error("get_subpage_download_data: failed building singbox inbound '{}' for {}: {}",
                 log::shown(tag), log::shown(username), e.what());
    }
  }
  return groups;
}

Json download_data(db::UnitOfWork& uow, core::User& user, const SubpagePath& path,
                   const std::string& probe) {
  // The user's nodes and tunnels, read once for the OpenVPN, L2TP and Cisco lists.
  const subscription::NodeNames names = subscription::NodeNames::users;
  const subscription::EndpointWalk walk(uow, user, names);
  Json groups = Json(subscription::get_filtered_download_groups(uow, walk));
  const std::shared_ptr<const Json> kept_settings = core::settings_snapshot();
  const Json& settings = *kept_settings;
  const std::string psk = subpage_l2tp_psk();
  Json l2tp_servers = Json(subscription::get_l2tp_server_list(walk, probe));
  Json cisco_servers = Json::array();
  if (user.enable_cisco) cisco_servers = subscription::get_cisco_server_list(walk, probe);
  Json contact = subpage_contact_link(uow, user, settings);
  Json wg1_servers = Json(wg1_servers_with_downloads(uow, user, path, probe, names));
  Json wg_instances =
      wg_instance_groups(uow, user, path, probe, "get_subpage_download_data", names);
  Json singbox = singbox_groups(uow, user, path.username, probe);
  Json devices = user.enable_singbox ? users::user_device_records(uow, user.id) : Json::array();

  const std::string wg1_name = subscription::wg1_display_name(settings);
  Json data = Json::object();
  data["success"] = true;
  data["username"] = user.username;
  data["dynamic_zip_enabled"] = settings.value("enable_dynamic_zip", Json(false));
  data["openvpn"] = {{"enabled", user.enable_openvpn}, {"groups", std::move(groups)}};
  data["l2tp"] = {{"enabled", user.enable_l2tp},
                  {"username", user.username},
                  {"password", user.l2tp_password.value_or("")},
                  {"psk", psk},
                  {"servers", std::move(l2tp_servers)}};
  data["cisco"] = {{"enabled", user.enable_cisco},
                   {"username", user.username},
                   {"password", user.cisco_password.value_or("")},
                   {"servers", std::move(cisco_servers)}};
  data["wireguard"] = {{"enabled", user.enable_wg1},
                       {"display_name", wg1_name},
                       {"servers", std::move(wg1_servers)}};
  data["wg_instances"] = std::move(wg_instances);
  data["singbox"] = std::move(singbox);
  data["singbox_simplified"] = settings.value("singbox_simplified_subscription_box", Json(true));
  data["hwid_devices"] = std::move(devices);
  data["telegram_link"] = std::move(contact);
  Json away = offline_node_names(uow, walk);
  data["offline_servers"] = static_cast<int64_t>(away.size());
  data["offline_nodes"] = std::move(away);
  return data;
}

}  // namespace

Json offline_node_names(db::UnitOfWork& uow, const subscription::EndpointWalk& walk) {
  Json names = Json::array();
  for (int64_t id : core::allowed_node_ids(walk.user())) {
    if (!walk.permissions().allows("node_config_" + std::to_string(id))) continue;
    const std::optional<core::Node> node = core::nodes().get(uow, id);
    if (node && node->status.value_or("") != "online") {
      names.push_back(subscription::away_node(walk.names(), *node));
    }
  }
  return names;
}

http::Response get_subpage_download_data(http::Request& request, const SubpageServices& services) {
  const SubpagePath path{request.view_args["token"], request.view_args["username"]};
  db::UnitOfWork uow(services.panel.db());
  TokenCheck check =
      check_subpage_token(uow, request, services.secret_key, path.username, path.token);
  if (check.outcome == TokenCheck::Outcome::no_user) return page_not_found(request, services.panel);
  http::Response reply =
      check.outcome == TokenCheck::Outcome::admitted
          ? http::Response::json(
                download_data(uow, *check.user, path, services.server_ip_probe_address))
          : http::Response::json({{"success", false}, {"message", "Invalid URL"}}, 403);
  reply.headers.set("Access-Control-Allow-Origin", "*");
  return reply;
}

}  // namespace tarvo::web
