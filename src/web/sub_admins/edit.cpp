#include "web/sub_admins/edit.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <set>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/stored_json.hpp"
#include "core/panel_paths.hpp"
#include "core/settings.hpp"
#include "db/model.hpp"
#include "subscription/selectable_servers.hpp"
#include "subscription/server_key_names.hpp"
#include "users/display_filters.hpp"
#include "users/sub_admins/shown_amounts.hpp"
#include "web/request/navigation.hpp"
#include "web/sub_admins/edit_steps.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// A permission list of the sub-admin as stored: [] for no text and for text that is no JSON list
// (named in the log once); the server list keeps any JSON it holds.
Json stored_list(const core::SubAdmin& s, const char* column,
                 const std::optional<std::string>& text, bool guarded) {
  const core::StoredPlace at{"sub_admin", s.id, s.username, column};
  if (guarded) return core::stored_list(at, text);
  return core::stored_json(at, text).value_or(Json::array());
}

std::set<std::string> chosen_texts(const Json& list) {
  std::set<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list)
    out.insert(item.is_string() ? item.get<std::string>() : pytext::str(item));
  return out;
}

// How a page names a stored value that the offer lacks: its label and the note beside it.
using Unlisted = std::function<std::pair<std::string, std::string>(const std::string& value)>;

// The choices of one list: every offered value (marked when stored), then the stored values
// the offer lacks, marked and named by `unlisted`, so that saving the page unchanged keeps them.
Json choices(const std::vector<std::pair<std::string, std::string>>& offered, const Json& stored,
             const Unlisted& unlisted) {
  std::set<std::string> left = chosen_texts(stored);
  Json out = Json::array();
  for (const auto& [value, label] : offered) {
    const bool chosen = left.erase(value) > 0;
    out.push_back({{"value", value}, {"label", label}, {"chosen", chosen}, {"note", nullptr}});
  }
  for (const std::string& value : left) {
    auto [label, note] = unlisted(value);
    out.push_back({{"value", value}, {"label", label}, {"chosen", true}, {"note", note}});
  }
  return out;
}

// An amount as its field shows it: blank for none and for a stored value that is no number.
std::string amount_or_blank(const core::SubAdmin& s, std::string_view field,
                            const std::optional<double>& value) {
  const std::optional<double> shown = users::finite_amount(s.id, field, value);
  return shown ? pytext::number_text(*shown) : "";
}

Json form_values(const core::SubAdmin& s) {
  Json v = Json::object();
  v["id"] = s.id;
  v["username"] = s.username;
  v["is_active"] = s.is_active;
  v["quota_exceeded"] = s.quota_exceeded;
  v["expiry_date"] = s.expiry_date ? timeutil::strftime(*s.expiry_date, "%Y-%m-%d") : "";
  v["max_users_limit"] = s.max_users_limit ? std::to_string(*s.max_users_limit) : "";
  v["total_usage_quota_gb"] = amount_or_blank(s, "total_usage_quota_gb", s.total_usage_quota_gb);
  v["used_text"] = users::format_bytes(static_cast<double>(s.total_data_used_bytes.value_or(0)));
  v["notes"] = s.notes.value_or("");
  v["subscription_port"] = s.subscription_port ? std::to_string(*s.subscription_port) : "";
  v["panel_port"] = s.panel_port ? std::to_string(*s.panel_port) : "";
  v["panel_path"] = s.panel_path.value_or("");
  v["allocation_mode"] = s.allocation_mode;
  v["credit"] = s.allocation_mode == "credit";
  v["currency_unit"] = s.currency_unit;
  v["price_per_gb"] = amount_or_blank(s, "price_per_gb", s.price_per_gb);
  v["wallet_balance"] = amount_or_blank(s, "wallet_balance", s.wallet_balance);
  v["allow_openvpn"] = s.allow_openvpn;
  v["allow_l2tp"] = s.allow_l2tp;
  v["allow_cisco"] = s.allow_cisco;
  v["allow_wg1"] = s.allow_wg1;
  v["allow_singbox"] = s.allow_singbox;
  return v;
}

// "Office (wg2)", or the name alone when the instance has no other display name.
std::string instance_label(const core::WireGuardInstance& instance) {
  const std::string shown = instance.display_name.value_or("");
  return shown.empty() || shown == instance.name ? instance.name
                                                 : shown + " (" + instance.name + ")";
}

std::string inbound_label(const core::SingboxInbound& inbound) {
  return inbound.tag + " (" + inbound.type + " · " + std::to_string(inbound.listen_port) + ")";
}

// A stored instance or inbound that is not offered: named from its row when it still has one.
template <typename Row>
Unlisted unlisted_rows(const std::map<std::string, Row>& rows, std::string (*label)(const Row&),
                       const char* what) {
  return [&rows, label, what](const std::string& value) -> std::pair<std::string, std::string> {
    auto row = rows.find(value);
    if (row == rows.end()) return {value, std::string("This ") + what + " was deleted."};
    return {label(row->second), std::string("This ") + what + " is switched off now."};
  };
}

http::Response edit_page(http::Request& request, const Panel& panel, const core::SubAdmin& s) {
  Json context = Json::object();
  std::vector<std::pair<std::string, std::string>> servers, instances, inbounds;
  {
    db::UnitOfWork uow(panel.db());
    Json all_servers = Json::array();
    for (Json& server : subscription::get_selectable_servers_for_pages(uow)) {
      servers.emplace_back(server.value("id", ""), server.value("name", ""));
      all_servers.push_back(std::move(server));
    }
    context["all_servers"] = std::move(all_servers);
    context["current_allowed"] = stored_list(s, "allowed_servers", s.allowed_servers, false);

    Json wg = Json::array();
    std::map<std::string, core::WireGuardInstance> every_instance;
    for (core::WireGuardInstance& instance :
         core::wireguard_instances().select(uow, "ORDER BY name")) {
      if (instance.is_active.value_or(false)) {
        instances.emplace_back(instance.name, instance_label(instance));
        wg.push_back({{"name", instance.name},
                      {"display_name", instance.display_name.value_or("")},
                      {"port", instance.port}});
      }
      every_instance.emplace(instance.name, std::move(instance));
    }
    context["wg_instances"] = std::move(wg);
    context["allowed_wg_list"] =
        stored_list(s, "allowed_wg_instances", s.allowed_wg_instances, true);

    Json sb = Json::array();
    std::map<std::string, core::SingboxInbound> every_inbound;
    for (core::SingboxInbound& inbound : core::singbox_inbounds().select(uow, "ORDER BY tag")) {
      if (inbound.is_active.value_or(false)) {
        inbounds.emplace_back(inbound.tag, inbound_label(inbound));
        sb.push_back({{"tag", inbound.tag}, {"type", inbound.type}, {"port", inbound.listen_port}});
      }
      every_inbound.emplace(inbound.tag, std::move(inbound));
    }
    context["singbox_inbounds"] = std::move(sb);
    context["allowed_singbox_list"] =
        stored_list(s, "allowed_singbox_inbounds", s.allowed_singbox_inbounds, true);

    const Json settings = core::load_settings();
    const Unlisted unlisted_server = [&uow, &settings](const std::string& key) {
      subscription::UnlistedServer server =
          subscription::describe_unlisted_server(uow, settings, key);
      return std::pair{server.label, subscription::unlisted_server_note(server)};
    };
    context["server_choices"] = choices(servers, context["current_allowed"], unlisted_server);
    context["wg_choices"] =
        choices(instances, context["allowed_wg_list"],
                unlisted_rows(every_instance, &instance_label, "WireGuard instance"));
    context["singbox_choices"] =
        choices(inbounds, context["allowed_singbox_list"],
                unlisted_rows(every_inbound, &inbound_label, "sing-box inbound"));
  }
  context["sub_admin"] = form_values(s);
  context["no_server_chosen"] =
      !std::any_of(context["server_choices"].begin(), context["server_choices"].end(),
                   [](const Json& choice) { return choice["chosen"].get<bool>(); });
  context["allocation_options"] = Json::array({{{"value", "standard"},
                                                {"label", "Traffic quota"},
                                                {"selected", s.allocation_mode != "credit"}},
                                               {{"value", "credit"},
                                                {"label", "Pay as you go (wallet)"},
                                                {"selected", s.allocation_mode == "credit"}}});
  context["form_action"] = edit_sub_admin_url(s.id);
  context["back_url"] = core::panel_url("sub_admins_management");
  context["page_title"] = "Edit sub-admin " + s.username;
  context["nav_section"] = std::string(NAV_SUB_ADMINS);
  context["icon_font"] = true;
  return panel.render(request, EDIT_SUB_ADMIN_TEMPLATE, std::move(context));
}

}  // namespace

http::Response edit_sub_admin_route(http::Request& request, const UserCreationServices& services) {
  db::Database& db = services.panel.db();
  std::optional<core::SubAdmin> stored;
  {
    db::UnitOfWork uow(db);
    stored = core::sub_admins().get(uow, request.view_args.int_arg("sub_admin_id"));
  }
  if (!stored) return http::Response::error(404);
  if (request.method != "POST") return edit_page(request, services.panel, *stored);

  SubAdminFormEdit edit{*stored, *stored};
  if (auto refusal = check_sub_admin_form(request, db, edit)) return *refusal;
  if (auto refusal = apply_sub_admin_form_fields(request, db, edit)) return *refusal;
  decide_sub_admin_status(request.form(), db, edit);
  return save_sub_admin_form(request, services, edit);
}

}  // namespace tarvo::web
