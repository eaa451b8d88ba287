#pragma once
// The support tickets of a user's subscription page: the user's own tickets with their unread
// staff replies, one ticket with its replies (the staff replies then count as read), and the
// user's reply, which reopens a closed ticket. Every call carries the user's name and token and
// is admitted by the token check alone. Like every reply under /api/v1/ they may be read from
// any origin, so the page works sandboxed too.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/csrf.hpp"
#include "web/tickets/tickets.hpp"

namespace tarvo::web {

// GET /api/v1/subpage/tickets?username=&token=
http::Response api_subpage_get_tickets(http::Request& request, const TicketServices& services);
// GET /api/v1/subpage/tickets/<ticket_id>?username=&token=
http::Response api_subpage_get_ticket_detail(http::Request& request,
                                             const TicketServices& services);
// POST /api/v1/subpage/tickets/<ticket_id>/reply {"username", "token", "message"}
http::Response api_subpage_add_ticket_reply(http::Request& request, const TicketServices& services);

}  // namespace tarvo::web
