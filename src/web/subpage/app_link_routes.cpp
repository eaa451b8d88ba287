#include "web/subpage/app_link_routes.hpp"

#include <map>
#include <variant>

#include "core/rules/rows.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "web/request/guards.hpp"
#include "web/request/request_settings.hpp"
#include "web/subpage/owner.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
using subscription::LinkMap;

struct Scope {
  std::optional<core::SubAdmin> sub_admin;
  std::map<std::string, std::string> inherited;
  LinkMap own;
};

std::variant<Scope, http::Response> app_links_scope(http::Request& request, db::UnitOfWork& uow) {
  const Json& settings = request_settings(request);
  auto found = subpage_owner(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  Scope scope{std::get<SubpageOwner>(found).sub_admin, {}, {}};
  if (!scope.sub_admin) {
    for (const auto& link : subscription::subpage_app_links()) {
      scope.inherited[link.key] = link.default_address;
    }
    auto stored = settings.find("subpage_app_links");
    if (stored != settings.end()) scope.own = subscription::stored_app_links(*stored, true);
    return scope;
  }
  if (!sub_admin_account_open(*scope.sub_admin)) {
    return subpage_refusal(403, ACCOUNT_DISABLED_MESSAGE);
  }
  scope.inherited = subscription::panel_app_links(settings);
  scope.own = subscription::stored_app_links(scope.sub_admin->subpage_app_links, false);
  return scope;
}

// The checked set of a save body's `links`, or the 400 reply naming the first failing row.
std::variant<LinkMap, http::Response> checked_links(const Json& links, const Scope& scope) {
  LinkMap kept;
  for (const auto& link : subscription::subpage_app_links()) {
    auto member = links.find(link.key);
    std::string address;
    try {
      address = subscription::normalize_app_link(member == links.end() ? Json() : *member);
    } catch (const subscription::AppLinkError& error) {
      return http::Response::json({{"success", false},
                                   {"key", link.key},
                                   {"message", std::string(link.platform) + " / " + link.app +
                                                   ": " + db::shown_error_text(error) + "."}},
                                  400);
    }
    if (!address.empty() && address != scope.inherited.at(link.key)) {
      kept.emplace_back(link.key, address);
    }
  }
  return kept;
}

Json as_object(const LinkMap& links) {
  Json object = Json::object();
  for (const auto& [key, address] : links) object[key] = address;
  return object;
}

}  // namespace

Json subpage_app_links_payload(const std::map<std::string, std::string>& inherited,
                               const LinkMap& own) {
  Json rows = Json::array();
  for (const auto& link : subscription::subpage_app_links()) {
    std::string value;
    for (const auto& [key, address] : own) {
      if (key == link.key) value = address;
    }
    auto from = inherited.find(link.key);
    rows.push_back({{"key", link.key},
                    {"value", value},
                    {"inherited", from == inherited.end() ? std::string() : from->second}});
  }
  return rows;
}

http::Response get_subpage_app_links(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto found = app_links_scope(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  const Scope& scope = std::get<Scope>(found);
  return http::Response::json(
      {{"success", true}, {"links", subpage_app_links_payload(scope.inherited, scope.own)}});
}

http::Response save_subpage_app_links(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto found = app_links_scope(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  Scope& scope = std::get<Scope>(found);
  const Json& body = request.is_json() ? request.json_silent() : Json();
  auto links = body.is_object() ? body.find("links") : body.end();
  if (!body.is_object() || links == body.end() || !links->is_object()) {
    return subpage_refusal(400, "Invalid request.");
  }
  auto checked = checked_links(*links, scope);
  if (auto* refusal = std::get_if<http::Response>(&checked)) return *refusal;
  const LinkMap& kept = std::get<LinkMap>(checked);
  if (!scope.sub_admin) {
    core::update_settings([&kept](Json& settings) {
      if (kept.empty()) {
        settings.erase("subpage_app_links");
      } else {
        settings["subpage_app_links"] = as_object(kept);
      }
      return true;
    });
  } else {
    const core::SubAdmin before = *scope.sub_admin;
    scope.sub_admin->subpage_app_links =
        kept.empty() ? std::nullopt : std::optional<std::string>(pyjson::dumps(as_object(kept)));
    if (auto refused = rules::changed_refusal(core::sub_admins(), *scope.sub_admin, before)) {
      return subpage_refusal(400, refused->message.c_str());
    }
    core::sub_admins().update_changed(uow, *scope.sub_admin, before);
    uow.commit();
  }
  return http::Response::json({{"success", true},
                               {"message", "App download links saved."},
                               {"links", subpage_app_links_payload(scope.inherited, kept)}});
}

}  // namespace tarvo::web
