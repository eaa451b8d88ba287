#pragma once
// The navigation bar of the panel's pages, built in one place for every page so that a role
// meets the same bar wherever it is. The main admin's bar leads to every view of the panel page
// (Nodes, WireGuard, ...), to its dialogs (settings, ports, ...) and to the other pages; a
// sub-admin's to its own panel page, its Tickets and the subscription page's editors, all under
// its own /r/<path> when it has one. Views and dialogs are addresses of the panel page
// ("/#nodes", "/#ports"), so they open from any page.
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::web {

// The sections a page can belong to; its entry is marked as the current one.
inline constexpr std::string_view NAV_USERS = "users";
inline constexpr std::string_view NAV_SUB_ADMINS = "sub-admins";
inline constexpr std::string_view NAV_TICKETS = "tickets";
inline constexpr std::string_view NAV_ROUTER = "router";

// The bar for the signed-in session (null when nobody is signed in): `items`, each a link
// {id, label, href, title, icon, active, badge, dialog} or a menu {dropdown: true, id, label,
// active, entries: [links and {header} headings]}. `section` is the page's section (one of NAV_*),
// or empty.
pyjson::Json navigation(const pyjson::Json& session, std::string_view section);

}  // namespace tarvo::web
