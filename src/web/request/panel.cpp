#include "web/request/panel.hpp"

#include <any>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/page_bundles.hpp"
#include "core/panel_paths.hpp"
#include "core/settings.hpp"
#include "core/viewer_calendar.hpp"
#include "http/compression.hpp"
#include "web/request/csrf.hpp"
#include "web/request/navigation.hpp"
#include "web/request/page_filters.hpp"
#include "web/request/request_settings.hpp"
#include "web/request/template_globals.hpp"

namespace tarvo::web {

ApiIdentity api_identity(const http::Request& request) {
  if (const auto* identity = std::any_cast<ApiIdentity>(&request.identity)) return *identity;
  return {};
}

pyjson::Json Panel::page_globals(http::Request& request,
                                 const std::set<std::string, std::less<>>* wanted) const {
  auto want = [wanted](std::string_view name) { return !wanted || wanted->contains(name); };
  pyjson::Json globals = pyjson::Json::object();
  // Made whether the page shows it or not, as the session keeps it.
  globals["csrf_token"] = csrf_token(request);
  if (want("BUNDLES")) globals["BUNDLES"] = *core::page_bundles(static_folder_);
  const pyjson::Json& session = http::session(request).data();
  const pyjson::Json& settings = request_settings(request);
  // The page's filters read it too.
  globals["calendar_system"] = core::resolve_calendar_system(&session, &db_, settings);
  // The layout's navigation: who is signed in, and the page the brand leads to.
  auto logged_in = session.find("logged_in");
  const bool signed_in = logged_in != session.end() && pytext::truthy(*logged_in);
  auto username = session.find("username");
  globals["signed_in"] = signed_in;
  globals["signed_in_as"] = signed_in && username != session.end() && username->is_string()
                                ? username->get<std::string>()
                                : std::string();
  if (want("home_url")) {
    auto role = session.find("user_role");
    const bool sub_admin = signed_in && role != session.end() && *role == "sub_admin";
    globals["home_url"] = sub_admin ? core::sub_admin_panel_url_with(session, settings)
                                    : core::panel_path_for(core::admin_path_prefix(settings), "");
  }
  // Signing out lives at the root for both roles, whatever the admin path.
  globals["logout_url"] = signed_in ? pyjson::Json("/logout") : pyjson::Json();
  add_template_values(db_, session, settings, globals, wanted);
  // Taken from the session whether the page shows them or not, as before.
  pyjson::Json flashes = pyjson::Json::array();
  for (const auto& [category, message] : http::get_flashed_messages(request)) {
    flashes.push_back({{"category", category},
                       {"message", message},
                       {"alert", category == "error" ? "danger" : category}});
  }
  globals["flashes"] = std::move(flashes);
  return globals;
}

pyjson::Json Panel::page_values(http::Request& request, pyjson::Json context,
                                const std::set<std::string, std::less<>>* wanted) const {
  pyjson::Json values = page_globals(request, wanted);
  if (context.is_object()) {
    for (auto& [key, value] : context.items()) values[key] = std::move(value);
  }
  // The navigation of the signed-in role, its entry of this page's section marked.
  if (!wanted || wanted->contains("nav")) {
    auto section = values.find("nav_section");
    values["nav"] =
        navigation(http::session(request).data(), section != values.end() && section->is_string()
                                                      ? section->get<std::string>()
                                                      : std::string());
  }
  return values;
}

http::TemplateFilters Panel::page_filters_for(http::Request& request, const pyjson::Json& values,
                                              const http::TemplateFilters& extra_filters) const {
  http::TemplateFilters filters = page_filters(values["calendar_system"].get<std::string>());
  add_template_lambdas(db_, request, request_settings(request), secret_key_, filters);
  for (const auto& [filter_name, filter] : extra_filters) filters[filter_name] = filter;
  return filters;
}

namespace {

// The title of a page whose view gives none (page_title), by its template: the layout writes
// every title as "<page> · <panel title>".
void title_page(std::string_view name, pyjson::Json& context) {
  static constexpr std::pair<std::string_view, const char*> kTitles[] = {
      {"index.html", "Users"},
      {"login.html", "Sign in"},
      {"404.html", "Page not found"},
      {"settings/merge_backup.html", "Merge backup parts"}};
  if (!context.is_object() || context.contains("page_title")) return;
  for (const auto& [page, title] : kTitles) {
    if (page == name) context["page_title"] = title;
  }
}

}  // namespace

http::Response Panel::render(http::Request& request, std::string_view name, pyjson::Json context,
                             int status, const http::TemplateFilters& extra_filters) const {
  // The costlier values the page's template does not name are not read.
  const auto names = templates_.names(name);
  title_page(name, context);
  pyjson::Json values = page_values(request, std::move(context), names.get());
  http::TemplateFilters filters = page_filters_for(request, values, extra_filters);
  return http::Response(templates_.render(name, values, filters), status);
}

namespace {

constexpr std::size_t kFreshPagesKept = 8;

// Seconds (monotonic) during which a thread takes the bundles' manifest it last looked at to
// be the one in use, as the manifest's own snapshot is looked at once a second.
constexpr double kBundlesLookEvery = 1.0;

// The fresh page a thread gave last, with the panel's kept pages it came from and when its
// manifest snapshot was taken: the next visitor it serves gets it without a lock or a look at
// the manifest while the settings document is the same one.
struct LastFresh {
  std::shared_ptr<const void> kept;
  std::string name;
  std::shared_ptr<const pyjson::Json> settings;
  std::shared_ptr<const http::PageCache::Pieces> pieces;
  double bundles_at = 0;
};
thread_local LastFresh last_fresh;

bool plain_token(std::string_view text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z'))) return false;
  }
  return true;
}

}  // namespace

std::optional<http::Response> Panel::kept_fresh_page(http::Request& request, std::string_view name,
                                                     const pyjson::Json& context, int status,
                                                     FreshPage& key) const {
  if (!context.is_null() && !(context.is_object() && context.empty())) return std::nullopt;
  // Made whether the page shows it or not, as the session keeps it.
  const std::string token = csrf_token(request);
  if (http::session(request).data().size() != 1 || !plain_token(token)) return std::nullopt;
  const std::shared_ptr<const pyjson::Json>& settings = request_settings_shared(request);
  const double now = timeutil::monotonic();
  if (LastFresh& last = last_fresh; last.kept == kept_ && last.settings == settings &&
                                    last.name == name && now >= last.bundles_at &&
                                    now - last.bundles_at < kBundlesLookEvery) {
    return http::Response(http::PageCache::joined(*last.pieces, token), status);
  }
  key.name = name;
  key.settings = settings;
  key.bundles = core::page_bundles(static_folder_);
  std::shared_ptr<const http::PageCache::Pieces> pieces;
  {
    std::lock_guard lock(kept_->fresh_lock);
    for (const FreshPage& page : kept_->fresh_pages) {
      if (page.settings == key.settings && page.bundles == key.bundles && page.name == name) {
        pieces = page.pieces;
        break;
      }
    }
  }
  if (!pieces) return std::nullopt;
  last_fresh = {kept_, key.name, key.settings, pieces, now};
  return http::Response(http::PageCache::joined(*pieces, token), status);
}

http::Response Panel::render_reusable(http::Request& request, std::string_view name,
                                      pyjson::Json context, int status) const {
  FreshPage fresh;
  if (auto kept = kept_fresh_page(request, name, context, status, fresh)) return std::move(*kept);
  const auto names = templates_.names(name);
  title_page(name, context);
  pyjson::Json values = page_values(request, std::move(context), names.get());
  // The filters are made only when the page is rendered rather than reused.
  auto filters = [&] { return page_filters_for(request, values, {}); };
  // The page is looked up by the values its template names alone: the others cannot change
  // its text, and leaving them out keeps the key small.
  // Moved rather than copied: of the values only the calendar is read again, by the filters.
  pyjson::Json named = pyjson::Json::object();
  for (const std::string& key : *names) {
    if (auto it = values.find(key); it != values.end()) {
      named[key] = key == "calendar_system" ? *it : std::move(*it);
    }
  }
  std::string text = reusable_pages_.render(templates_, name, named, "csrf_token", filters,
                                            fresh.settings ? &fresh.pieces : nullptr);
  if (fresh.pieces) {
    std::lock_guard lock(kept_->fresh_lock);
    if (kept_->fresh_pages.size() >= kFreshPagesKept) kept_->fresh_pages.clear();
    kept_->fresh_pages.push_back(std::move(fresh));
  }
  return http::Response(std::move(text), status);
}

std::string Panel::render_fragment(http::Request& request, std::string_view name,
                                   const pyjson::Json& context,
                                   const http::TemplateFilters& extra_filters) const {
  const pyjson::Json& session = http::session(request).data();
  http::TemplateFilters filters = page_filters(core::resolve_calendar_system(&session, &db_));
  for (const auto& [filter_name, filter] : extra_filters) filters[filter_name] = filter;
  return templates_.render(name, context, filters);
}

const std::string& Panel::kept_fragment(std::string_view name) const {
  std::string file = std::string(name) + ".html";
  {
    std::lock_guard lock(kept_->lock);
    auto it = kept_->texts.find(file);
    if (it != kept_->texts.end()) return it->second;
  }
  // Rendered outside the lock; two threads that both miss keep the first of equal texts.
  std::string text = templates_.render(file, fixed_template_values());
  std::lock_guard lock(kept_->lock);
  return kept_->texts.try_emplace(std::move(file), std::move(text)).first->second;
}

const Panel::KeptScript& Panel::kept_script(std::string_view set,
                                            const std::vector<std::string_view>& names) const {
  {
    std::lock_guard lock(kept_->lock);
    auto it = kept_->scripts.find(set);
    if (it != kept_->scripts.end()) return it->second;
  }
  pyjson::Json markups = pyjson::Json::object();
  for (std::string_view name : names) markups[std::string(name)] = kept_fragment(name);
  KeptScript script;
  // Each markup goes in before its place, the place and the script leave: the page's tree is
  // as if the markup stood there itself, before any later script runs.
  script.text = "(function(){var k=" + markups.dump() +
                ";document.querySelectorAll(\"template[data-kept]\").forEach(function(p){"
                "var m=k[p.getAttribute(\"data-kept\")];"
                "if(typeof m===\"string\"){p.insertAdjacentHTML(\"beforebegin\",m);p.remove();}});"
                "document.currentScript.remove();})();\n";
  script.version = crypto::sha256_hex(script.text).substr(0, 16);
  script.gzipped = http::gzip_compress(script.text, 9);
  std::lock_guard lock(kept_->lock);
  return kept_->scripts.try_emplace(std::string(set), std::move(script)).first->second;
}

std::string Panel::kept_script_tag(std::string_view set,
                                   const std::vector<std::string_view>& names) const {
  return "<script src=\"/kept/" + std::string(set) + ".js?v=" + kept_script(set, names).version +
         "\"></script>";
}

std::string Panel::kept_place(std::string_view name) {
  return "<template data-kept=\"" + std::string(name) + "\"></template>";
}

}  // namespace tarvo::web
