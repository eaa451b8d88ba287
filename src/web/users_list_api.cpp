#include "web/users_list_api.hpp"

#include "web/add_user.hpp"
#include "web/guards.hpp"
#include "web/sub_admin_servers.hpp"
#include "web/user_list_paging.hpp"
#include "web/user_list_rows.hpp"

namespace tarvo::web {

using pyjson::Json;

UserQuery caller_users(db::Engine engine, const core::RequestSession& viewer,
                       const UserListArgs& args) {
  if (viewer.user_role == "sub_admin") {
    if (viewer.sub_admin_id) return sub_admin_users(engine, *viewer.sub_admin_id);
    // A sub-admin session without its id names nobody's users.
    UserQuery none(engine);
    none.where("1 = 0");
    return none;
  }
  std::optional<std::string> selector;
  if (viewer.user_role == "main_admin") selector = args.view_as_admin;
  return owner_users(engine, owner_view(selector));
}

http::Response api_get_users_list(http::Request& request, const Panel& panel,
                                  const std::string& secret_key) {
  const UserListArgs args = user_list_args(request.args());
  const core::RequestSession viewer = audit_session(request);
  UserPage page;
  {
    db::UnitOfWork uow(panel.db());
    page = list_page(uow, caller_users(uow.database().engine(), viewer, args), args);
  }
  Json rows = user_list_rows(page.items);
  Json allowed = get_current_sub_admin_allowed_servers(request, panel.db());
  Json context = new_rows_context(rows, viewer.user_role, allowed);
  http::TemplateFilters filters = new_rows_filters(rows, secret_key);
  Json reply = Json::object();
  reply["desktop_html"] = panel.render_fragment(request, DESKTOP_ROWS_TEMPLATE, context, filters);
  reply["mobile_html"] = panel.render_fragment(request, MOBILE_ROWS_TEMPLATE, context, filters);
  reply["pagination_html"] =
      panel.render_fragment(request, PAGINATION_TEMPLATE, {{"pagination", page_json(page)}});
  return http::Response::json(reply);
}

}  // namespace tarvo::web
