/*
 * Opens a support ticket with its first message. The body is read and checked in full before the
 * database is opened; then the caller is settled as the main admin, a sub-admin or a subscription
 * page user. store_ticket() commits the ticket and message together, and the audit entry, live
 * events and 201 reply follow that commit.
 */
#include "web/tickets/create.hpp"

#include <exception>
#include <optional>
#include <string>

#include "base/pytext.hpp"
#include "core/rules/columns.hpp"
#include "web/request/guards.hpp"
#include "web/request/json_body.hpp"
#include "web/request/object_api_body.hpp"
#include "web/request/user_scope.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

struct Body {
  std::string subject, message, priority, department, username, token;
};

// The body's values, or nothing when one is of another kind than text or longer than the column
// that stores it.
std::optional<Body> read_body(const Json& body) {
  // Only an object has members to read; a list such as [1] passes the handler's emptiness check
  // and is refused here.
  if (!body.is_object()) return std::nullopt;
  struct Member {
    const char* key;
    std::string Body::*field;
    // The longest length that text_length() may give for the member; 0 means that no limit is
    // checked here, as for the message and the token.
    std::size_t limit;
  };
  static const Member members[] = {
      {"subject", &Body::subject, 200},  {"message", &Body::message, 0},
      {"priority", &Body::priority, 20}, {"department", &Body::department, 50},
      {"username", &Body::username, 80}, {"token", &Body::token, 0}};
  Body out;
  for (const Member& m : members) {
    std::optional<std::string> value = text_member(body, m.key);
    if (!value) return std::nullopt;
    out.*m.field = std::move(*value);
  }
  // Stripping comes before the length check, so a subject of 200 characters with spaces around it
  // still fits, and one of spaces alone becomes empty and is refused by the handler.
  out.subject = pytext::strip(out.subject);
  out.message = pytext::strip(out.message);
  // The default stands in only for an absent member. An explicit "" is kept and goes on to the
  // column rules.
  if (!body.contains("priority")) out.priority = "normal";
  if (!body.contains("department")) out.department = "general";
  for (const Member& m : members) {
    if (m.limit && text_length(out.*m.field) > m.limit) return std::nullopt;
  }
  return out;
}

// Stores the ticket and its first message in one commit. A number that another creation took
// between the draw and the insert is drawn again, once.
core::Ticket store_ticket(db::UnitOfWork& uow, const Body& body,
                          const std::optional<int64_t>& owner, const std::string& username) {
  // Two rounds at most: attempt 0 may go round again, attempt 1 rethrows whatever fails. The
  // ticket is built anew in each round, so nothing of the failed insert is carried over.
  for (int attempt = 0;; ++attempt) {
    core::Ticket ticket;
    ticket.ticket_id = generate_ticket_id(uow);
    ticket.username = username;
    ticket.sub_admin_id = owner;
    ticket.subject = body.subject;
    ticket.priority = body.priority;
    ticket.department = body.department;
    ticket.status = "open";
    try {
      core::tickets().insert(uow, ticket);
      core::TicketReply first;
      // The reply points to the ticket's row id, not to its public ticket_id, so the ticket has to
      // be inserted first.
      first.ticket_id = ticket.id;
      first.username = username;
      first.reply_type = "user";
      first.message = body.message;
      first.is_staff = false;
      // The first message starts as unseen by staff, which puts the ticket in their unread count,
      // and as seen by the user who is its author.
      first.seen_by_staff = false;
      first.seen_by_user = true;
      core::ticket_replies().insert(uow, first);
      uow.commit();
      return ticket;
    } catch (const std::exception&) {
      uow.rollback();
      // The failed transaction is rolled back before this look-up, so a ticket found under the
      // number was stored by another creation. If none is found the failure had another cause, and
      // it is rethrown.
      if (attempt > 0 || !find_ticket(uow, ticket.ticket_id)) throw;
      // The look-up may have opened a transaction of its own; it is ended before the write
      // transaction of the next round begins.
      uow.rollback();
      uow.begin_write();
    }
  }
}

}  // namespace

http::Response api_create_ticket(http::Request& request, const TicketServices& services) {
  const Json* raw = readable_json_body(request);
  // Emptiness follows Python's truth: {} is "No data provided", just like a body that cannot be
  // read.
  if (!raw || !pytext::truthy(*raw)) return reply(400, "No data provided");
  std::optional<Body> body = read_body(*raw);
  if (!body) return reply(400, "Invalid ticket data");
  if (body->subject.empty() || body->message.empty()) {
    return reply(400, "Subject and message are required");
  }
  // The ticket's texts and names by the columns' rules, as the restore takes them.
  const std::pair<const char*, const std::string*> ticket_columns[] = {
      {"subject", &body->subject},
      {"priority", &body->priority},
      {"department", &body->department}};
  for (const auto& [column, text] : ticket_columns) {
    if (rules::Refusal refused = rules::check_column("tickets", column, {.text = *text})) {
      return reply(400, *refused);
    }
  }
  if (rules::Refusal refused =
          rules::check_column("ticket_replies", "message", {.text = body->message})) {
    return reply(400, *refused);
  }
  db::UnitOfWork uow(services.db);
  std::optional<StaffCaller> staff = staff_caller(request);
  std::optional<core::User> user;
  std::string performer;
  // The staff session is looked at first, so a token in the body plays no part for a signed-in
  // main admin or sub-admin.
  if (staff && staff->main_admin) {
    if (body->username.empty()) return reply(400, "Username is required for admin");
    user = find_user_by_name(uow, body->username);
    if (!user) return reply(404, "User not found");
    performer = "Main Admin (for " + body->username + ")";
  } else if (staff) {
    return reply(403, "Sub-admin cannot create tickets on behalf of users");
  } else {
    TicketUser checked =
        check_ticket_user(uow, request, services.secret_key, body->username, body->token);
    // The refusal is a finished reply and is passed on as it is; past this line `user` is used as
    // set.
    if (checked.refusal) return std::move(*checked.refusal);
    user = std::move(checked.user);
    performer = "User: " + body->username + " (from subpage)";
  }
  uow.rollback();  // the look-ups' transaction; the creation opens its own
  uow.begin_write();
  // Name and owner come from the user that was found, not from the body, so the ticket gets the
  // same sub-admin as its user, or none.
  core::Ticket ticket = store_ticket(uow, *body, user->sub_admin_id, user->username);
  log_ticket_action(uow, audit_session(request), ticket.ticket_id, "CREATE",
                    "Ticket created: " + body->subject, performer);
  emit_guarded(services.channel, "create", [&](const EmitFn& emit) {
    Json payload = {{"ticket_id", ticket.ticket_id}, {"username", ticket.username}};
    emit("ticket_notification", payload, staff_room(ticket));
    emit("ticket_notification", payload, user_room(ticket.username));
  });
  return http::Response::json({{"success", true},
                               {"message", "Ticket created successfully"},
                               {"ticket", core::ticket_to_dict(uow, ticket)}},
                              201);
}

}  // namespace tarvo::web
