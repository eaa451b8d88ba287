#include "web/users/download_options.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/settings.hpp"
#include "subscription/endpoint_selection.hpp"
#include "subscription/links.hpp"
#include "subscription/openvpn_download_groups.hpp"
#include "subscription/protocol_server_lists.hpp"
#include "subscription/singbox_list.hpp"
#include "subscription/wireguard_lists.hpp"
#include "users/subscription_token.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"
#include "web/subpage/context.hpp"
#include "web/subpage/download_data.hpp"
#include "web/users/wg_instances.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response refuse(int status, const char* message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

// The admin's dialog: nodes by the names their users see, each with its own name beside.
constexpr subscription::NodeNames NAMES = subscription::NodeNames::admin;

Json wg_instances(db::UnitOfWork& uow, core::User& user, const SubpagePath& path,
                  const std::string& probe) {
  Json out = Json::array();
  const std::vector<core::WireGuardInstance> instances = usable_wg_instances(uow, user);
  uow.commit();
  for (const core::WireGuardInstance& instance : instances) {
    const std::string& name = instance.name;
    const std::string label = instance.display_name.value_or("");
    out.push_back(
        {{"name", name},
         {"display_name", label.empty() ? name : label},
         {"enabled", true},
         {"servers", wg_instance_servers_with_downloads(uow, user, path, name, probe, NAMES)}});
  }
  return out;
}

Json singbox_inbounds(db::UnitOfWork& uow, core::User& user, const std::string& probe) {
  Json out = Json::array();
  for (const auto& [tag, allowed] : subscription::allowed_active_singbox_inbounds(uow, user)) {
    const core::SingboxInbound* inbound = &allowed;
    std::vector<Json> servers =
        subscription::get_singbox_inbound_server_list(uow, user, tag, probe, NAMES);
    for (Json& entry : servers) {
      entry["share_link"] = subscription::entry_share_link(*inbound, user, tag, entry).value_or("");
    }
    const std::string label = inbound->display_name.value_or("");
    out.push_back({{"tag", tag},
                   {"display_name", label.empty() ? tag : label},
                   {"type", inbound->type},
                   {"servers", std::move(servers)}});
  }
  return out;
}

std::string subscription_url(http::Request& request, db::Database& db,
                             const std::string& secret_key, const std::string& username) {
  const std::string host = request.header("Host");
  try {
    return users::get_subscription_url_for_user(
        db, secret_key, username, host.empty() ? std::nullopt : std::optional<std::string>(host));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

http::Response get_download_options(http::Request& request, db::Database& db,
                                    const std::string& secret_key,
                                    const std::string& server_ip_probe_address) {
  const core::RequestSession viewer = audit_session(request);
  if (viewer.user_role != "main_admin" && viewer.user_role != "sub_admin") {
    return refuse(403, "Permission denied");
  }
  db::UnitOfWork uow(db);
  std::optional<core::User> found = find_user_by_name(uow, request.view_args["username"]);
  if (!found || !may_manage_user(viewer, *found)) {
    return refuse(404, "User not found or permission denied");
  }
  core::User& user = *found;
  const std::string& probe = server_ip_probe_address;

  const subscription::EndpointWalk walk(uow, user, NAMES);
  Json groups = Json(subscription::get_filtered_download_groups(uow, walk));
  Json away = offline_node_names(uow, walk);
  const std::string psk = subpage_l2tp_psk();
  Json l2tp_servers = Json::array();
  if (user.enable_l2tp) l2tp_servers = subscription::get_l2tp_server_list(walk, probe);
  Json cisco_servers = Json::array();
  if (user.enable_cisco) cisco_servers = subscription::get_cisco_server_list(walk, probe);

  const std::string wg1_name = subscription::wg1_display_name(core::load_settings());
  const SubpagePath path{
      users::generate_obfuscated_token(secret_key, user.username, user.token_salt), user.username};
  Json wg1_servers = Json(wg1_servers_with_downloads(uow, user, path, probe, NAMES));

  Json options = Json::object();
  options["success"] = true;
  options["username"] = user.username;
  options["groups"] = std::move(groups);
  options["l2tp"] = {{"enabled", user.enable_l2tp},
                     {"username", user.username},
                     {"password", user.l2tp_password.value_or("")},
                     {"psk", psk},
                     {"servers", std::move(l2tp_servers)}};
  options["cisco"] = {{"enabled", user.enable_cisco},
                      {"username", user.username},
                      {"password", user.cisco_password.value_or("")},
                      {"servers", std::move(cisco_servers)}};
  options["wireguard"] = {{"enabled", user.enable_wg1},
                          {"display_name", wg1_name},
                          {"servers", std::move(wg1_servers)}};
  options["wg_instances"] = wg_instances(uow, user, path, probe);
  options["singbox"] = singbox_inbounds(uow, user, probe);
  options["subscription_url"] = subscription_url(request, db, secret_key, user.username);
  // The user's own token, which the profile download links carry.
  options["download_token"] = path.token;
  // The protocols whose lists may come back empty, so that the dialog can say why nothing of one
  // the user has on is listed.
  options["openvpn_enabled"] = user.enable_openvpn;
  options["singbox_enabled"] = user.enable_singbox;
  // The user's nodes that are away now, which the lists above leave out.
  options["offline_nodes"] = std::move(away);
  return http::Response::json(options);
}

}  // namespace tarvo::web
