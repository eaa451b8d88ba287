#include "web/tickets/staff.hpp"

#include <map>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/rules/columns.hpp"
#include "web/request/guards.hpp"
#include "web/request/json_body.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr int64_t PAGE_SIZE = 15;

struct ReplyCounts {
  int64_t replies = 0;
  int64_t unread = 0;  // user replies no staff member opened
};

// The reply counts of the listed tickets, by row id, in one grouped query.
std::map<int64_t, ReplyCounts> reply_counts(db::UnitOfWork& uow,
                                            const std::vector<core::Ticket>& tickets) {
  std::map<int64_t, ReplyCounts> out;
  if (tickets.empty()) return out;
  db::Params params{{"staff", false}, {"seen", false}};
  std::vector<int64_t> ids;
  for (const core::Ticket& t : tickets) ids.push_back(t.id);
  for (const db::Row& row :
       db::query(uow,
                 "SELECT ticket_id, COUNT(*) AS replies, SUM(CASE WHEN is_staff = :staff AND "
                 "seen_by_staff = :seen THEN 1 ELSE 0 END) AS unread FROM ticket_replies WHERE "
                 "ticket_id IN (" +
                     db::in_list("t", ids, params) + ") GROUP BY ticket_id",
                 params)) {
    out[row.integer("ticket_id").value_or(0)] = {row.integer("replies").value_or(0),
                                                 row.integer("unread").value_or(0)};
  }
  return out;
}

}  // namespace

http::Response api_get_tickets(http::Request& request, const TicketServices& services) {
  const int64_t page = query_page_number(request);
  std::optional<StaffCaller> caller = staff_caller(request);
  if (!caller) return reply(403, "Permission denied");
  const http::Args& args = request.args();
  db::Params params;
  std::string where = "WHERE " + staff_scope_sql(*caller, params);
  const std::string username = pytext::strip(args.value("username", ""));
  if (!username.empty() && caller->main_admin) {
    where += " AND username = :user";
    params.emplace_back("user", username);
  }
  for (const char* field : {"status", "priority", "department"}) {
    const std::string value = args.value(field, "");
    if (value.empty()) continue;
    where += std::string(" AND ") + field + " = :" + field;
    params.emplace_back(field, value);
  }
  const std::string search = pytext::strip(args.value("search", ""));
  if (!search.empty()) {
    const char* like = services.db.is_postgres() ? " ILIKE :search" : " LIKE :search";
    where +=
        std::string(" AND (ticket_id") + like + " OR username" + like + " OR subject" + like + ")";
    params.emplace_back("search", "%" + search + "%");
  }
  db::UnitOfWork uow(services.db);
  // One pass finds the page and counts every match (a search scans the table once); only a
  // page past the end counts again.
  db::Params paged = params;
  paged.emplace_back("limit", PAGE_SIZE);
  paged.emplace_back("offset", (page - 1) * PAGE_SIZE);
  std::vector<int64_t> ids;
  int64_t total = 0;
  for (const db::Row& row : db::query(uow,
                                      "SELECT id, COUNT(*) OVER () AS total FROM tickets " + where +
                                          " ORDER BY updated_at DESC LIMIT :limit OFFSET :offset",
                                      paged)) {
    ids.push_back(row.integer("id").value_or(0));
    total = row.integer("total").value_or(0);
  }
  if (ids.empty()) total = core::tickets().count(uow, where, params);
  std::vector<core::Ticket> page_rows;
  if (!ids.empty()) {
    db::Params by_id;
    std::vector<core::Ticket> found =
        core::tickets().select(uow, "WHERE id IN (" + db::in_list("i", ids, by_id) + ")", by_id);
    for (int64_t id : ids) {
      for (core::Ticket& t : found) {
        if (t.id == id) page_rows.push_back(std::move(t));
      }
    }
  }
  std::map<int64_t, ReplyCounts> counts = reply_counts(uow, page_rows);
  Json list = Json::array();
  for (const core::Ticket& ticket : page_rows) {
    const ReplyCounts& c = counts[ticket.id];
    Json entry = core::ticket_to_dict(ticket, c.replies);
    entry["unread_count"] = c.unread;
    list.push_back(std::move(entry));
  }
  return http::Response::json({{"success", true},
                               {"tickets", std::move(list)},
                               {"total_pages", (total + PAGE_SIZE - 1) / PAGE_SIZE},
                               {"current_page", page},
                               {"total_count", total}});
}

http::Response api_get_ticket_details(http::Request& request, const TicketServices& services) {
  db::UnitOfWork uow(services.db);
  std::optional<core::Ticket> ticket = find_ticket(uow, request.view_args["ticket_id"]);
  if (!ticket) return reply(404, "Ticket not found");
  std::optional<StaffCaller> caller = staff_caller(request);
  if (!caller || !in_staff_scope(*caller, *ticket)) {
    return reply(403, "Permission denied");
  }
  return ticket_details_reply(uow, *ticket, /*for_staff=*/true);
}

http::Response api_add_ticket_reply(http::Request& request, const TicketServices& services) {
  const std::string ticket_id = request.view_args["ticket_id"];
  db::UnitOfWork uow(services.db);
  std::optional<core::Ticket> ticket = find_ticket(uow, ticket_id);
  if (!ticket) return reply(404, "Ticket not found");
  const Json& body = json_object_body_or_empty(request);
  const std::string message = trimmed_text_member(body, "message", "");
  if (message.empty()) return reply(400, "Message is required");
  if (rules::Refusal refused =
          rules::check_column("ticket_replies", "message", {.text = message})) {
    return reply(400, *refused);
  }
  std::optional<StaffCaller> caller = staff_caller(request);
  if (!caller || (!caller->main_admin && !in_staff_scope(*caller, *ticket))) {
    return reply(403, "Permission denied");
  }
  uow.rollback();
  uow.begin_write();
  core::TicketReply reply;
  reply.ticket_id = ticket->id;
  reply.username = caller->username;
  reply.reply_type = caller->main_admin ? "admin" : "sub_admin";
  reply.message = message;
  reply.is_staff = true;
  reply.seen_by_user = false;
  reply.seen_by_staff = true;
  core::ticket_replies().insert(uow, reply);
  ticket->status = "in_progress";
  core::tickets().update(uow, *ticket);
  uow.commit();
  const std::string performer =
      caller->main_admin ? std::string("Main Admin") : "Sub-Admin: " + caller->username;
  log_ticket_action(uow, audit_session(request), ticket_id, "REPLY",
                    "Reply added: " + text_prefix(message, 100), performer);
  const Json reply_json = core::reply_to_dict(reply);
  emit_guarded(services.channel, "reply", [&](const EmitFn& emit) {
    Json payload = {{"ticket_id", ticket_id}, {"reply", reply_json}, {"is_staff", true}};
    emit("ticket_reply", payload, ticket_room(ticket_id));
    emit("ticket_notification", payload, user_room(ticket->username));
  });
  return http::Response::json(
      {{"success", true}, {"message", "Reply added successfully"}, {"reply", reply_json}});
}

}  // namespace tarvo::web
