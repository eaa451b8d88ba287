#include "web/users/list/pages.hpp"

#include <algorithm>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/panel_paths.hpp"
#include "http/compression.hpp"
#include "http/session.hpp"
#include "protocols/openvpn/transport.hpp"
#include "subscription/endpoint_selection.hpp"
#include "subscription/selectable_servers.hpp"
#include "web/request/guards.hpp"
#include "web/request/navigation.hpp"
#include "web/request/request_settings.hpp"
#include "web/settings/admin_path_setting.hpp"
#include "web/users/add_user.hpp"
#include "web/users/list/context.hpp"
#include "web/users/list/query.hpp"
#include "web/users/list/view.hpp"
#include "web/users/reset_all_traffic.hpp"
#include "web/users/rows_view.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// What the main server runs, as the admin context has just read it.
subscription::ProtocolSet main_server_runs(const Json& context) {
  return {.openvpn = true,
          .l2tp = context["has_l2tp"].get<bool>(),
          .cisco = context["has_cisco"].get<bool>(),
          .wireguard = context["has_wireguard"].get<bool>(),
          .singbox = context["has_singbox"].get<bool>()};
}

// The fixed markup of both roles' pages and of the main admin's alone, kept once rendered
// (templates that name no value but the fixed ones) and sent in one script per role that the
// browser keeps (Panel::kept_script): the page marks each one's place as {{{kept.<name>}}}, the
// name's folder separator written as a dot (kept.users._devices_dialog), and runs the script,
// {{{kept_script}}}, after the last of them.
constexpr const char* SHARED_FRAGMENTS[] = {
    "users/_devices_dialog", "users/_download_dialog", "users/_renew_dialog",    "_confirm_dialog",
    "users/_row_actions",    "users/_card_frame",      "subpage/_app_links_form"};
constexpr const char* MAIN_ADMIN_FRAGMENTS[] = {"nodes/_add_dialog",
                                                "nodes/_edit_dialog",
                                                "nodes/_access_dialog",
                                                "nodes/_services_dialog",
                                                "nodes/_diagnosis_dialog",
                                                "instances/_tunnel_panel",
                                                "instances/_server_conf_dialog",
                                                "nodes/_repair_dialog",
                                                "instances/_wg_instance_dialog",
                                                "instances/_singbox_inbound_dialog",
                                                "instances/_wg_instances_view",
                                                "instances/_singbox_inbounds_view",
                                                "settings/_address_cards",
                                                "settings/_names_card",
                                                "settings/_ssl_card",
                                                "settings/_maintenance_card",
                                                "settings/_database_card",
                                                "settings/_service_cards",
                                                "settings/_singbox_card",
                                                "settings/_backup_card",
                                                "settings/_telegram_card",
                                                "settings/_web_cards",
                                                "settings/_restore_card",
                                                "instances/_port_manager_dialog",
                                                "instances/_multi_server_dialog"};

// The kept script of each role's page, by the name of its address (/kept/<set>.js).
constexpr std::string_view SUB_ADMIN_KEPT = "users_page";
constexpr std::string_view MAIN_ADMIN_KEPT = "main_admin_users_page";

std::vector<std::string_view> kept_names(bool main_admin) {
  std::vector<std::string_view> names(std::begin(SHARED_FRAGMENTS), std::end(SHARED_FRAGMENTS));
  if (main_admin) {
    names.insert(names.end(), std::begin(MAIN_ADMIN_FRAGMENTS), std::end(MAIN_ADMIN_FRAGMENTS));
  }
  return names;
}

// The places of the role's kept fragments as `kept`, and the script that fills them.
void add_kept_fragments(Json& context, const Panel& panel, bool main_admin) {
  Json kept = Json::object();
  const std::vector<std::string_view> names = kept_names(main_admin);
  for (std::string_view name : names) {
    Json* place = &kept;
    std::size_t at = 0;
    for (std::size_t slash; (slash = name.find('/', at)) != std::string_view::npos; at = slash + 1)
      place = &(*place)[std::string(name.substr(at, slash - at))];
    (*place)[std::string(name.substr(at))] = Panel::kept_place(name);
  }
  context["kept"] = std::move(kept);
  context["kept_script"] =
      panel.kept_script_tag(main_admin ? MAIN_ADMIN_KEPT : SUB_ADMIN_KEPT, names);
}

// The main admin's settings dialog: the OpenVPN transport in force, and whether and under
// which name users are offered the main server (the defaults when the keys are absent).
Json main_server_settings(const Json& settings, const std::string& transport) {
  auto show = settings.find("show_mother_main_config");
  auto name = settings.find("mother_ovpn_name");
  return {{"transport_upper", pytext::upper(transport)},
          {"transport_udp", transport.starts_with("udp")},
          {"transport_tcp", transport.starts_with("tcp")},
          {"show_main_server", show == settings.end() || pytext::truthy(*show)},
          {"main_server_name",
           name != settings.end() && name->is_string() ? name->get<std::string>() : ""}};
}

std::optional<int64_t> session_sub_admin_id(http::Request& request) {
  const Json* id = http::session(request).get("sub_admin_id");
  if (!id || !id->is_number_integer()) return std::nullopt;
  return id->get<int64_t>();
}

// The page; the rows' own figures are read through the page's unit of work, on the connection
// it has open already.
http::Response render_list(http::Request& request, const Panel& panel, db::UnitOfWork& uow,
                           Json context, const std::string& secret_key, bool main_admin) {
  // The rows as every later fragment of the list renders them.
  UserRowsView rows = user_rows_view(uow, request, secret_key, std::move(context["users"]));
  context["users"] = std::move(rows.context["users"]);
  context["reset_all_traffic"] = reset_all_traffic_control(context);
  context["nav_section"] = std::string(NAV_USERS);
  add_kept_fragments(context, panel, main_admin);
  // The subscription page's editors, for both roles.
  context["subpage_editors"] = {{"app_links_url", core::panel_url("get_subpage_app_links")},
                                {"save_app_links_url", core::panel_url("save_subpage_app_links")},
                                {"custom_data_url", core::panel_url("get_custom_subpage_data")},
                                {"save_custom_url", core::panel_url("save_custom_subpage")},
                                {"reset_custom_url", core::panel_url("reset_custom_subpage")}};
  return panel.render(request, USER_LIST_TEMPLATE, std::move(context), 200);
}

// The keys of the servers offered now (subscription/selectable_servers.hpp); nothing when the
// settings' tunnel profiles cannot be read (the page then says nothing of them).
std::optional<std::set<std::string>> offered_server_keys(db::UnitOfWork& uow) {
  try {
    std::set<std::string> keys;
    for (const Json& server : subscription::get_all_selectable_servers(uow)) {
      keys.insert(server.value("id", ""));
    }
    return keys;
  } catch (const std::runtime_error& e) {
    log::warning("The selectable servers could not be listed: {}", e.what());
    return std::nullopt;
  }
}

}  // namespace

http::Response render_admin_panel(http::Request& request, const Panel& panel,
                                  const std::string& secret_key) {
  UserListArgs args = user_list_args(request.args());
  db::UnitOfWork uow(panel.db());
  Json context = admin_list_context(uow, args);
  const OfferedProtocols offered =
      subscription::new_user_protocols(uow, nullptr, main_server_runs(context));
  context["view"] = list_view(args, context, offered, /*main_admin=*/true);
  const Json& settings = request_settings(request);
  context["admin_path_setting"] = admin_path_setting_context(settings);
  context["settings"] = main_server_settings(settings, openvpn::get_current_protocol());
  // The Nodes view of the same page; its order is saved under the custom admin path.
  context["nodes_view"] = {{"order_url", core::panel_url("update_node_order")}};
  // The WireGuard instances view of the same page.
  context["wg_instances_view"] = true;
  // The sing-box inbounds view of the same page.
  context["singbox_inbounds_view"] = true;
  // The server settings view; the credential forms post under the custom admin path.
  context["server_settings_view"] = {
      {"change_username_url", core::panel_url("change_username")},
      {"change_password_url", core::panel_url("change_password")},
      {"save_subscription_lang_url", core::panel_url("save_subscription_lang")},
      {"restore_check_url", core::panel_url("restore_check")},
      {"restore_execute_url", core::panel_url("restore_execute")},
      {"main_server_name", context["settings"]["main_server_name"]}};
  // The main server's health view: statistics, their history and the services.
  context["server_health_view"] = {{"cards",
                                    {{{"key", "cpu"}, {"title", "CPU"}, {"bar", ""}},
                                     {{"key", "ram"}, {"title", "Memory"}, {"bar", "bg-info"}},
                                     {{"key", "swap"}, {"title", "Swap"}, {"bar", "bg-warning"}},
                                     {{"key", "disk"}, {"title", "Disk"}, {"bar", "bg-success"}}}}};
  return render_list(request, panel, uow, std::move(context), secret_key, /*main_admin=*/true);
}

http::Response render_sub_admin_panel(http::Request& request, const Panel& panel,
                                      const std::string& secret_key) {
  UserListArgs args = user_list_args(request.args());
  Json context;
  db::UnitOfWork uow(panel.db());
  {
    std::optional<core::SubAdmin> row = core::sub_admin_of(uow, session_sub_admin_id(request));
    std::optional<Json> found;
    if (row) {
      if (!sub_admin_account_open(*row)) return end_session(request, ACCOUNT_DISABLED_MESSAGE);
      found = sub_admin_list_context(uow, row->id, args);
    }
    if (!found) return end_session(request, SUB_ADMIN_NOT_FOUND_MESSAGE);
    context = std::move(*found);
    const OfferedProtocols offered =
        subscription::new_user_protocols(uow, &*row, subscription::main_server_protocols());
    Json view = list_view(args, context, offered, /*main_admin=*/false);
    view["allowance"] = allowance_view(context["sub_admin_stats"]);
    const std::optional<std::set<std::string>> offered_servers = offered_server_keys(uow);
    const auto* known = offered_servers ? &*offered_servers : nullptr;
    Json labels = allowed_server_labels(uow, context["sub_admin_allowed_servers"], known,
                                        request_settings(request));
    // No list at all limits nothing: the users see every server.
    const bool every_server = !row->allowed_servers || row->allowed_servers->empty();
    // Its users would get nothing to connect to: the page says so while it lasts.
    view["servers_unreachable"] = no_server_reachable(labels, every_server, known);
    view["allowed_servers"] = std::move(labels);
    view["every_server"] = every_server;
    // Users made under permissions that pass no server have nothing to connect to: the
    // add-user dialog says so.
    view["no_servers"] =
        subscription::ServerPermissions::of_text(row->allowed_servers).allows_none();
    view["calendar_jalali"] = row->calendar_system.value_or("") == "jalali";
    context["view"] = std::move(view);
  }
  return render_list(request, panel, uow, std::move(context), secret_key, /*main_admin=*/false);
}

std::vector<std::string_view> user_list_kept_fragments() {
  return kept_names(true);
}

std::string user_list_kept_script_file(bool main_admin) {
  return std::string(main_admin ? MAIN_ADMIN_KEPT : SUB_ADMIN_KEPT) + ".js";
}

http::Response kept_markup_script(http::Request& request, const Panel& panel,
                                  std::string_view file) {
  if (!file.ends_with(".js")) return http::Response::error(404);
  std::string_view set = file.substr(0, file.size() - 3);
  if (set != MAIN_ADMIN_KEPT && set != SUB_ADMIN_KEPT) return http::Response::error(404);
  const Panel::KeptScript& script = panel.kept_script(set, kept_names(set == MAIN_ADMIN_KEPT));
  // The gzip form, to a client that takes it, is a representation of its own with its own tag.
  const bool packed = http::client_accepts_gzip(request.header("Accept-Encoding"));
  const std::string etag = "\"" + script.version + (packed ? "-gzip" : "") + "\"";
  // Kept for good under the address of its own version; under any other, asked for again.
  const bool current = request.args().value("v") == script.version;
  auto headed = [&](http::Response response) {
    response.cookieless = true;
    response.headers.set("ETag", etag);
    response.headers.set("Vary", "Accept-Encoding");
    response.headers.set("Cache-Control",
                         current ? "public, max-age=31536000, immutable" : "no-cache");
    return response;
  };
  if (request.header("If-None-Match") == etag) {
    http::Response unchanged("", 304);
    unchanged.headers.remove("Content-Type");
    return headed(std::move(unchanged));
  }
  http::Response reply(packed ? script.gzipped : script.text, 200,
                       "text/javascript; charset=utf-8");
  if (packed) reply.headers.set("Content-Encoding", "gzip");
  return headed(std::move(reply));
}

RolePages user_list_pages(const Panel& panel, std::string secret_key) {
  return {
      [&panel, secret_key](http::Request& r) { return render_admin_panel(r, panel, secret_key); },
      [&panel, secret_key](http::Request& r) {
        return render_sub_admin_panel(r, panel, secret_key);
      }};
}

}  // namespace tarvo::web
