#pragma once
// The panel's ticket views for staff (the main admin and sub-admins, each within the tickets
// of their own users): the paged list with unread counts, one ticket with its replies (which
// marks the user's replies as seen by staff), and the staff reply.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/tickets/tickets.hpp"

namespace tarvo::web {

// GET /api/v1/tickets: 15 a page, newest change first, filtered by status, priority,
// department, a search over number, user name and subject, and (main admin) an exact user
// name; every ticket with "unread_count", its user replies that no staff member opened.
http::Response api_get_tickets(http::Request& request, const TicketServices& services);
// GET /api/v1/tickets/<ticket_id>: 404 "Ticket not found", 403 "Permission denied" outside the
// caller's scope; else the ticket and its replies, oldest first, the user's marked as seen.
http::Response api_get_ticket_details(http::Request& request, const TicketServices& services);
// POST /api/v1/tickets/<ticket_id>/reply {"message"}: 404 "Ticket not found", 400 "Message is
// required", 403 "Permission denied" (a sub-admin on a ticket it does not own); the reply is
// stored, the ticket goes to "in_progress" and the ticket's room and its user hear of it.
http::Response api_add_ticket_reply(http::Request& request, const TicketServices& services);

}  // namespace tarvo::web
