#include "web/subpage/custom_page_routes.hpp"

#include <optional>
#include <variant>

#include "core/rules/text.hpp"
#include "core/setting_limits.hpp"
#include "core/settings.hpp"
#include "subscription/body_sanitizer.hpp"
#include "subscription/custom_page.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/reply.hpp"
#include "web/request/request_settings.hpp"
#include "web/subpage/owner.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
using subscription::MAIN_ADMIN_CUSTOM_HTML_KEY;
using subscription::MAIN_ADMIN_CUSTOM_SCRIPT_KEY;

std::string text_or_empty(const Json& settings, const char* key) {
  auto found = settings.find(key);
  return found != settings.end() && found->is_string() ? found->get<std::string>() : "";
}

std::optional<std::string> kept(const std::string& text) {
  return subscription::non_blank(text) ? std::optional<std::string>(text) : std::nullopt;
}

Json nullable(const std::optional<std::string>& text) {
  return text ? Json(*text) : Json();
}

// Stores the owner's body and script (none: the default page).
void store(db::UnitOfWork& uow, SubpageOwner& owner, const std::optional<std::string>& html,
           const std::optional<std::string>& script) {
  if (!owner.sub_admin) {
    core::update_settings([&](Json& settings) {
      settings[MAIN_ADMIN_CUSTOM_HTML_KEY] = nullable(html);
      settings[MAIN_ADMIN_CUSTOM_SCRIPT_KEY] = nullable(script);
      return true;
    });
    return;
  }
  const core::SubAdmin before = *owner.sub_admin;
  owner.sub_admin->custom_subpage_html = html;
  owner.sub_admin->custom_subpage_script = script;
  core::sub_admins().update_changed(uow, *owner.sub_admin, before);
  uow.commit();
}

}  // namespace

http::Response get_custom_subpage_data(http::Request& request, db::Database& db,
                                       const std::string& templates_folder) {
  db::UnitOfWork uow(db);
  auto found = subpage_owner(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  const SubpageOwner& owner = std::get<SubpageOwner>(found);
  std::string html, script;
  if (owner.sub_admin) {
    html = owner.sub_admin->custom_subpage_html.value_or("");
    script = owner.sub_admin->custom_subpage_script.value_or("");
  } else {
    const Json& settings = request_settings(request);
    html = text_or_empty(settings, MAIN_ADMIN_CUSTOM_HTML_KEY);
    script = text_or_empty(settings, MAIN_ADMIN_CUSTOM_SCRIPT_KEY);
  }
  const bool customized = subscription::non_blank(html);
  return http::Response::json(
      {{"success", true},
       {"is_customized", customized},
       {"body_html",
        customized ? html : subscription::get_default_subpage_body_template(templates_folder)},
       {"custom_script", script}});
}

http::Response save_custom_subpage(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto found = subpage_owner(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  const std::string& sent_body = request.form().value("body_html");
  const std::string& script = request.form().value("custom_script");
  for (const auto& [field, text] :
       {std::pair{"body_html", &sent_body}, {"custom_script", &script}}) {
    if (auto refusal = refuse_too_long(field, *text, core::SETTING_PAGE_MAX)) return *refusal;
  }
  const std::string body = subscription::sanitize_subpage_body_html(sent_body);
  // Free text of its own lines, as the restore takes the columns and the settings members.
  for (const auto& [field, text] : {std::pair{"body_html", &body}, {"custom_script", &script}}) {
    if (rules::Refusal refused = rules::free_text(field, *text)) return reply(false, *refused, 400);
  }
  store(uow, std::get<SubpageOwner>(found), kept(body), kept(script));
  return http::Response::json({{"success", true}, {"message", "Custom subscription page saved."}});
}

http::Response reset_custom_subpage(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  auto found = subpage_owner(request, uow);
  if (auto* refusal = std::get_if<http::Response>(&found)) return *refusal;
  store(uow, std::get<SubpageOwner>(found), std::nullopt, std::nullopt);
  return http::Response::json(
      {{"success", true}, {"message", "Reverted to the default template."}});
}

}  // namespace tarvo::web
