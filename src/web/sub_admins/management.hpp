#pragma once
// The main admin's sub-admin management page and the card list its filter form refills the
// grid from. Both read the arguments search, status and protocol (web/sub_admins/list.hpp), list
// the sub-admins with their user counts and build the links and names of
// web/sub_admins/links.hpp once per request; they only read, and catch nothing (a failure is the
// framework's 500).
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* SUB_ADMINS_PAGE_TEMPLATE = "sub_admins/management.html";
inline constexpr const char* SUB_ADMIN_CARDS_TEMPLATE = "sub_admins/_cards.html";
inline constexpr const char* SUB_ADMINS_EMPTY_TEMPLATE = "sub_admins/_empty.html";

// GET (behind main_admin_required): the page, with the four status counters over every
// sub-admin (sub_admin_stats {total, active, inactive, expired}), the filter form holding
// search, status and protocol_filter, and the cards.
http::Response sub_admins_management(http::Request& request, const Panel& panel);

// GET (behind main_admin_required): 200 {success: true, html: the cards (the empty-state
// fragment when none matches), count, status, search}.
http::Response api_sub_admins_list(http::Request& request, const Panel& panel);

}  // namespace tarvo::web
