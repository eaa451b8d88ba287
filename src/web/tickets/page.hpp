#pragma once
// The staff's Tickets page: the list of the caller's tickets with its filters, search and
// paging, and one ticket with its replies, reply box and controls. The page's script reads and
// changes them through the ticket endpoints and follows them on the live channel.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

inline constexpr const char* TICKETS_TEMPLATE = "tickets/tickets.html";
// Where the page's script reads the list; a ticket lives below it by its public id.
inline constexpr const char* TICKETS_API_URL = "/api/v1/tickets";

// GET tickets (behind login_required): the page for the main admin or a sub-admin, with the
// caller's role so that the page offers only the changes that role may make.
http::Response tickets_page(http::Request& request, const Panel& panel);

}  // namespace tarvo::web
