#pragma once
// The custom-page editor of the subscription page: read the owner's body and script (or the
// template's default body), save them (the body cleaned first), and go back to the default.
// The main admin's live in the settings document, a sub-admin's in its row.
#include <string>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// `templates_folder` holds subpage/user_subpage.html, whose default body is read when the owner has
// none of its own.
http::Response get_custom_subpage_data(http::Request& request, db::Database& db,
                                       const std::string& templates_folder);
http::Response save_custom_subpage(http::Request& request, db::Database& db);
http::Response reset_custom_subpage(http::Request& request, db::Database& db);

}  // namespace tarvo::web
