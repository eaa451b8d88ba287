#pragma once
// The user list's rows (the table) and cards (the phone view), as the page first renders them
// and as every fragment rendered again shows them (the list route after a sort, a filter or an
// owner change; the rows of created users; an edited user's row): one context builder, so that
// each render carries the same parts (subscription URL, usage bar, subscription token).
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* DESKTOP_ROWS_TEMPLATE = "users/_list_desktop_partial.html";
inline constexpr const char* MOBILE_ROWS_TEMPLATE = "users/_list_mobile_partial.html";

struct UserRowsView {
  // users (the list records, each with its sub_url, usage_bar, expiry_cell, reseller_hold (the
  // Status cell's words for a user held by its sub-admin, else null), sub_token (its
  // subscription token) and traffic_text (its total traffic as the rows write it)), user_role,
  // sub_admin_allowed_servers (the signed-in sub-admin's, else empty).
  pyjson::Json context;
};

// The view of `records` (user list records, web/users/list_rows) for the request's viewer: the
// subscription URLs from one snapshot of the request's settings and host. Database errors
// reach the caller.
UserRowsView user_rows_view(db::Database& db, http::Request& request, const std::string& secret_key,
                            pyjson::Json records);
// The same, read through a unit of work the caller has open.
UserRowsView user_rows_view(db::UnitOfWork& uow, http::Request& request,
                            const std::string& secret_key, pyjson::Json records);

// Both row partials of the view: {"desktop": html, "mobile": html}.
pyjson::Json render_user_rows(const Panel& panel, http::Request& request, const UserRowsView& view);

// The row templates' context alone, for records that already carry what the rows show.
pyjson::Json new_rows_context(pyjson::Json records, const std::string& user_role,
                              pyjson::Json sub_admin_allowed_servers);

}  // namespace tarvo::web
