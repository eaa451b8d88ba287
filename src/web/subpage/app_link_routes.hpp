#pragma once
// The app-link editor of the subscription page: the caller's own overrides beside what it
// inherits (GET), and a whole new set of them, checked link by link (POST). The main admin
// edits the settings document's `subpage_app_links`, a sub-admin its row's column.
#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "subscription/app_links.hpp"

namespace tarvo::web {

// One editor row per link, in table order: {key, value (the caller's own, or ""), inherited}.
pyjson::Json subpage_app_links_payload(const std::map<std::string, std::string>& inherited,
                                       const subscription::LinkMap& own);

http::Response get_subpage_app_links(http::Request& request, db::Database& db);
http::Response save_subpage_app_links(http::Request& request, db::Database& db);

}  // namespace tarvo::web
