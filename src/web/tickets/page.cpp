/*
 * Renders the staff's Tickets page from the session's role and fixed context values, without
 * reading any ticket.
 */
#include "web/tickets/page.hpp"

#include <utility>

#include "web/request/navigation.hpp"

namespace tarvo::web {

http::Response tickets_page(http::Request& request, const Panel& panel) {
  const pyjson::Json& session = http::session(request).data();
  auto role = session.find("user_role");
  // A missing role or any value but "main_admin" gives the page of a sub-admin, the role with
  // fewer changes on offer.
  const bool main_admin = role != session.end() && *role == "main_admin";
  pyjson::Json context = pyjson::Json::object();
  context["page_title"] = "Tickets";
  context["nav_section"] = std::string(NAV_TICKETS);
  context["tickets_api_url"] = TICKETS_API_URL;
  context["staff_role"] = main_admin ? "main_admin" : "sub_admin";
  context["icon_font"] = true;
  return panel.render(request, TICKETS_TEMPLATE, std::move(context));
}

}  // namespace tarvo::web
