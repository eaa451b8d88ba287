/*
 * Changes a ticket's status, priority or department. Each handler opens a write transaction, finds
 * the ticket, checks the caller's rights and the new value, and sets the field in memory;
 * commit_change() then does the rest for all three. The words and names in which the changes
 * differ travel in a Change, and priority and department share main_admin_change() as well.
 */
#include "web/tickets/changes.hpp"

#include <optional>
#include <string>

#include "base/timeutil.hpp"
#include "core/live_rooms.hpp"
#include "core/rules/columns.hpp"
#include "web/request/guards.hpp"
#include "web/request/json_body.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The body's text member, "" when absent or of another kind (which no list holds).
std::string wanted(http::Request& request, const char* key) {
  // A missing member and one of another kind both become "", so the caller needs only its list
  // check to refuse them.
  const Json& body = json_object_body_or_empty(request);
  auto it = body.find(key);
  return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The store, commit, action log and events of one change, and its reply. `apply` stores the new
// value in the ticket and gives the old one.
struct Change {
  // `field` does several jobs: it ends the event's "new_" and "old_" keys, and for priority and
  // department it is also the body's member and the column to check. These pointers are not owned,
  // so they must outlive the Change; the handlers pass literals.
  const char* field;      // "status", "priority", "department"
  const char* action;     // "STATUS", ...
  const char* label;      // "Status", ...
  const char* event;      // "ticket_status_change", ...
  const char* where;      // "status update", ...
  std::string performer;  // "<role>: <name>" or "Main Admin: <name>"
  std::string notify_staff_room;
};

http::Response commit_change(http::Request& request, const TicketServices& services,
                             db::UnitOfWork& uow, core::Ticket& ticket, const Change& change,
                             const std::string& old_value, const std::string& new_value) {
  // The caller has already set the new value in `ticket`, which is why the old one comes as an
  // argument. The commit precedes the log and the events, so listeners hear only of a stored
  // change, and a failure in either cannot undo it.
  core::tickets().update(uow, ticket);
  uow.commit();
  const std::string ticket_id = request.view_args["ticket_id"];
  log_ticket_action(uow, audit_session(request), ticket_id, change.action,
                    std::string(change.label) + " changed from " + old_value + " to " + new_value,
                    change.performer);
  emit_guarded(services.channel, change.where, [&](const EmitFn& emit) {
    // The keys follow the field: a priority going from "normal" to "high" is sent as new_priority
    // "high" and old_priority "normal". The same payload goes to the ticket's room, the staff room
    // and the user's room.
    Json payload = {{"ticket_id", ticket_id},
                    {std::string("new_") + change.field, new_value},
                    {std::string("old_") + change.field, old_value},
                    {"updated_by", change.performer}};
    emit(change.event, payload, ticket_room(ticket_id));
    emit("ticket_notification", payload, change.notify_staff_room);
    emit("ticket_notification", payload, user_room(ticket.username));
  });
  return reply(200, std::string(change.label) + " updated to " + new_value);
}

// The priority and department changes, which differ only in their field and words.
template <std::size_t N>
http::Response main_admin_change(http::Request& request, const TicketServices& services,
                                 const Change& change,
                                 std::optional<std::string> core::Ticket::*field,
                                 const char* const (&values)[N]) {
  db::UnitOfWork uow(services.db);
  // The write transaction starts before the ticket is read, so the old value that is logged and
  // the update belong to one transaction.
  uow.begin_write();
  std::optional<core::Ticket> ticket = find_ticket(uow, request.view_args["ticket_id"]);
  if (!ticket) return reply(404, "Ticket not found");
  // A set sub_admin_id means that the ticket belongs to a sub-admin; its priority and department
  // stay as they are, whatever value was sent.
  if (ticket->sub_admin_id) {
    return reply(403, std::string("Cannot change ") + change.field + " of sub-admin tickets");
  }
  const std::string value = wanted(request, change.field);
  // The value must be in the fixed list and also pass the column's own rule; a refusal by either
  // gives the same 400.
  if (!one_of(value, values) || rules::check_column("tickets", change.field, {.text = value})) {
    return reply(400, std::string("Invalid ") + change.field);
  }
  // The old value is taken before the field is overwritten. A field without a value is logged and
  // announced as "".
  const std::string old_value = ((*ticket).*field).value_or("");
  (*ticket).*field = value;
  return commit_change(request, services, uow, *ticket, change, old_value, value);
}

std::string main_admin_performer(http::Request& request) {
  std::optional<StaffCaller> caller = staff_caller(request);
  return "Main Admin: " + (caller ? caller->username : std::string());
}

}  // namespace

http::Response api_update_ticket_status(http::Request& request, const TicketServices& services) {
  db::UnitOfWork uow(services.db);
  uow.begin_write();
  std::optional<core::Ticket> ticket = find_ticket(uow, request.view_args["ticket_id"]);
  if (!ticket) return reply(404, "Ticket not found");
  const std::string status = wanted(request, "status");
  if (!one_of(status, TICKET_STATUSES)) return reply(400, "Invalid status");
  std::optional<StaffCaller> caller = staff_caller(request);
  // The scope test needs the loaded ticket, so an unknown ticket or an invalid status is answered
  // before the caller's rights are looked at.
  if (!caller || !in_staff_scope(*caller, *ticket)) {
    return reply(403, "Permission denied");
  }
  // A sub-admin in scope who sends a valid status other than "closed" gets this 403.
  if (!caller->main_admin && status != "closed") {
    return reply(403, "Sub-admin can only close tickets");
  }
  const std::string old_status = ticket->status.value_or("");
  ticket->status = status;
  // Only closing records a time and a name; another status leaves both fields as they were.
  if (status == "closed") {
    ticket->closed_at = timeutil::now_utc();
    ticket->closed_by = caller->username;
  }
  // The staff room is worked out from the ticket, as a sub-admin's own tickets can change status
  // too; the other two changes always go to the main admin's room.
  Change change{"status",           "STATUS",
                "Status",           "ticket_status_change",
                "status update",    caller->role + ": " + caller->username,
                staff_room(*ticket)};
  return commit_change(request, services, uow, *ticket, change, old_status, status);
}

http::Response api_update_ticket_priority(http::Request& request, const TicketServices& services) {
  Change change{"priority",
                "PRIORITY",
                "Priority",
                "ticket_priority_change",
                "priority update",
                main_admin_performer(request),
                core::ADMIN_NOTIFICATION_ROOM};
  return main_admin_change(request, services, change, &core::Ticket::priority, TICKET_PRIORITIES);
}

http::Response api_update_ticket_department(http::Request& request,
                                            const TicketServices& services) {
  Change change{"department",
                "DEPARTMENT",
                "Department",
                "ticket_department_change",
                "department update",
                main_admin_performer(request),
                core::ADMIN_NOTIFICATION_ROOM};
  return main_admin_change(request, services, change, &core::Ticket::department,
                           TICKET_DEPARTMENTS);
}

}  // namespace tarvo::web
