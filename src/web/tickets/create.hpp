#pragma once
// POST /api/v1/tickets: a new support ticket with its first message, opened by the main admin
// for a user he names or by the user from the subscription page (name and token); the staff
// that own the user and the user's own pages hear of it live.
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/csrf.hpp"
#include "web/tickets/tickets.hpp"

namespace tarvo::web {

// 201 with the new ticket's JSON. Refusals in order: 400 "No data provided" (an empty body),
// 400 "Invalid ticket data" (no object, a value that is not text, a text longer than its
// column), 400 "Subject and message are required", then by caller: the main admin 400
// "Username is required for admin" / 404 "User not found"; a sub-admin 403 "Sub-admin cannot
// create tickets on behalf of users"; nobody signed in, the user's token check.
http::Response api_create_ticket(http::Request& request, const TicketServices& services);

}  // namespace tarvo::web
