#pragma once
// What the panel's views share: the database, the session facility, the page templates with
// the values every page receives, and the static folder.
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/page_cache.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session.hpp"
#include "http/templates.hpp"

namespace tarvo::web {

// Who an admitted API key speaks for; api_key_required puts it in Request::identity.
struct ApiIdentity {
  std::optional<std::string> user_role;  // "main_admin" or "sub_admin"
  std::optional<int64_t> sub_admin_id;
};

// The identity of a request admitted by api_key_required; an empty one otherwise.
ApiIdentity api_identity(const http::Request& request);

// The pages a signed-in admin lands on: the main admin's and a sub-admin's user lists.
using PageBuilder = std::function<http::Response(http::Request&)>;
struct RolePages {
  PageBuilder main_admin;
  PageBuilder sub_admin;
};

class Panel {
 public:
  Panel(db::Database& db, http::Sessions& sessions, const http::Templates& templates,
        std::string static_folder)
      : db_(db),
        sessions_(sessions),
        templates_(templates),
        static_folder_(std::move(static_folder)) {
    PageBuilder none = [](http::Request&) { return http::Response::error(404); };
    role_pages_ = {none, none};
  }

  db::Database& db() const { return db_; }
  http::Sessions& sessions() const { return sessions_; }
  const std::string& static_folder() const { return static_folder_; }

  // The application's secret key, for the subscription tokens the templates ask for.
  void set_secret_key(std::string key) { secret_key_ = std::move(key); }

  // Renders a page: the view's own values, then the values every page gets (csrf_token,
  // BUNDLES (core/page_bundles.hpp), calendar_system, the template
  // values of web/request/template_globals.hpp, the flashed messages as `flashes`, and for the
  // layout signed_in, signed_in_as, home_url and logout_url), and the role's navigation bar
  // as `nav` (web/request/navigation.hpp) with the entry of the view's `nav_section` marked; with
  // the filters of page_filters(), the template lambdas and the given extra ones.
  http::Response render(http::Request& request, std::string_view name,
                        pyjson::Json context = pyjson::Json::object(), int status = 200,
                        const http::TemplateFilters& extra_filters = {}) const;
  // render() for a page whose text depends on its values alone (the login page): kept per
  // distinct set of values, with the CSRF token put in afresh for each request.
  http::Response render_reusable(http::Request& request, std::string_view name,
                                 pyjson::Json context = pyjson::Json::object(),
                                 int status = 200) const;
  // Renders a piece of a page (rows a script puts into a page) over its own context alone,
  // with the page filters for the viewer and the given extra ones.
  std::string render_fragment(http::Request& request, std::string_view name,
                              const pyjson::Json& context,
                              const http::TemplateFilters& extra_filters = {}) const;

  // The role pages (the route table sets the user lists); until set, both answer 404.
  void set_role_pages(RolePages pages) { role_pages_ = std::move(pages); }
  const RolePages& role_pages() const { return role_pages_; }

  // The values every page gets, for the request; given `wanted` (the names of a template),
  // the costlier ones it does not name may be left out.
  pyjson::Json page_globals(http::Request& request,
                            const std::set<std::string, std::less<>>* wanted = nullptr) const;

  // The markup of a template that names no value but the fixed ones (fixed_template_values:
  // a dialog's or a card's fixed markup), rendered on first use and kept: the templates are
  // read once and those values never change, so neither does the markup.
  const std::string& kept_fragment(std::string_view name) const;

  // The kept fragments of a page as one script, fetched once and kept by the browser: the page
  // marks each fragment's place (kept_place) and runs the script after the last of them, and
  // the script puts each fragment's markup in its place. A set's name stands for one list of
  // fragments. `version` is a digest of the script, carried by its address so that a change
  // gives a new address; `gzipped` its text packed once for the clients that take gzip.
  struct KeptScript {
    std::string version;
    std::string text;
    std::string gzipped;
  };
  const KeptScript& kept_script(std::string_view set,
                                const std::vector<std::string_view>& names) const;
  // The script's tag: <script src="/kept/<set>.js?v=<version>"></script>.
  std::string kept_script_tag(std::string_view set,
                              const std::vector<std::string_view>& names) const;
  // A fragment's place in a page: <template data-kept="<name>"></template>.
  static std::string kept_place(std::string_view name);

 private:
  db::Database& db_;
  http::Sessions& sessions_;
  const http::Templates& templates_;
  std::string static_folder_;
  std::string secret_key_;
  RolePages role_pages_;
  http::PageCache reusable_pages_;

  // The values and the filters render() gives a page.
  pyjson::Json page_values(http::Request& request, pyjson::Json context,
                           const std::set<std::string, std::less<>>* wanted = nullptr) const;
  http::TemplateFilters page_filters_for(http::Request& request, const pyjson::Json& values,
                                         const http::TemplateFilters& extra_filters) const;

  // A reusable page as a visitor without a session of their own sees it (the session holds
  // its CSRF token alone): its values follow from the settings document and the bundles'
  // manifest, so the page is kept by the snapshots of both (held, so that neither address is
  // given to another while it is kept).
  struct FreshPage {
    std::string name;
    std::shared_ptr<const pyjson::Json> settings;
    std::shared_ptr<const pyjson::Json> bundles;
    std::shared_ptr<const http::PageCache::Pieces> pieces;
  };
  std::optional<http::Response> kept_fresh_page(http::Request& request, std::string_view name,
                                                const pyjson::Json& context, int status,
                                                FreshPage& key) const;

  // The kept fragments by template name; entries are never removed, so a reference to one
  // stays good.
  struct Kept {
    std::mutex lock;
    std::map<std::string, std::string, std::less<>> texts;
    std::map<std::string, KeptScript, std::less<>> scripts;
    std::mutex fresh_lock;
    std::vector<FreshPage> fresh_pages;  // a few: dropped all at once when full
  };
  std::shared_ptr<Kept> kept_ = std::make_shared<Kept>();
};

}  // namespace tarvo::web
