#include "web/tickets/subpage.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "base/pytext.hpp"
#include "core/rules/columns.hpp"
#include "web/request/field_error.hpp"
#include "web/request/json_body.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

std::string query_text(const http::Request& request, const char* key) {
  return request.args().value(key, "");
}

// The user's own ticket: the number and the name both match.
std::optional<core::Ticket> own_ticket(db::UnitOfWork& uow, const std::string& ticket_id,
                                       const std::string& username) {
  return core::tickets().first(uow, "WHERE ticket_id = :t AND username = :u",
                               {{"t", ticket_id}, {"u", username}});
}

}  // namespace

http::Response api_subpage_get_tickets(http::Request& request, const TicketServices& services) {
  db::UnitOfWork uow(services.db);
  const std::string username = query_text(request, "username");
  TicketUser checked =
      check_ticket_user(uow, request, services.secret_key, username, query_text(request, "token"));
  if (checked.refusal) return std::move(*checked.refusal);
  Json list = Json::array();
  for (const core::Ticket& ticket : core::tickets().select(
           uow, "WHERE username = :u ORDER BY updated_at DESC", {{"u", username}})) {
    Json entry = core::ticket_to_dict(uow, ticket);
    entry["unread_count"] = core::ticket_replies().count(
        uow, "WHERE ticket_id = :t AND is_staff = :staff AND seen_by_user = :seen",
        {{"t", ticket.id}, {"staff", true}, {"seen", false}});
    list.push_back(std::move(entry));
  }
  return http::Response::json({{"success", true}, {"tickets", std::move(list)}});
}

http::Response api_subpage_get_ticket_detail(http::Request& request,
                                             const TicketServices& services) {
  db::UnitOfWork uow(services.db);
  const std::string username = query_text(request, "username");
  TicketUser checked =
      check_ticket_user(uow, request, services.secret_key, username, query_text(request, "token"));
  if (checked.refusal) return std::move(*checked.refusal);
  std::optional<core::Ticket> ticket = own_ticket(uow, request.view_args["ticket_id"], username);
  if (!ticket) return reply(404, "Ticket not found");
  return ticket_details_reply(uow, *ticket, /*for_staff=*/false);
}

http::Response api_subpage_add_ticket_reply(http::Request& request,
                                            const TicketServices& services) {
  const Json* read = readable_json_body(request);
  if (!read || !pytext::truthy(*read)) return reply(400, "No data provided");
  const Json& body = *read;
  object_or_refuse(body);
  auto text = [&](const char* key) {
    auto it = body.find(key);
    if (it == body.end() || it->is_null()) return std::string();
    return field_text(*it, key);
  };
  const std::string token = text("token");
  const std::string username = text("username");
  const std::string message = pytext::strip(text("message"));
  if (token.empty() || username.empty()) {
    return reply(401, "Authentication required");
  }
  if (message.empty()) return reply(400, "Message is required");
  if (rules::Refusal refused =
          rules::check_column("ticket_replies", "message", {.text = message})) {
    return reply(400, *refused);
  }
  db::UnitOfWork uow(services.db);
  TicketUser checked = check_ticket_user(uow, request, services.secret_key, username, token);
  if (checked.refusal) return std::move(*checked.refusal);
  uow.rollback();
  uow.begin_write();
  const std::string ticket_id = request.view_args["ticket_id"];
  std::optional<core::Ticket> ticket = own_ticket(uow, ticket_id, username);
  if (!ticket) return reply(404, "Ticket not found");
  if (ticket->status == "closed") {
    ticket->status = "open";
    ticket->closed_at.reset();
    ticket->closed_by.reset();
  }
  core::TicketReply reply;
  reply.ticket_id = ticket->id;
  reply.username = username;
  reply.reply_type = "user";
  reply.message = message;
  reply.is_staff = false;
  reply.seen_by_staff = false;
  reply.seen_by_user = true;
  core::ticket_replies().insert(uow, reply);
  core::tickets().update(uow, *ticket);
  uow.commit();
  const Json reply_json = core::reply_to_dict(reply);
  emit_guarded(services.channel, "subpage reply", [&](const EmitFn& emit) {
    Json payload = {{"ticket_id", ticket_id}, {"reply", reply_json}, {"is_staff", false}};
    emit("ticket_reply", payload, ticket_room(ticket_id));
    emit("ticket_notification", payload, staff_room(*ticket));
    emit("ticket_notification", payload, user_room(username));
  });
  return http::Response::json(
      {{"success", true}, {"message", "Reply added successfully"}, {"reply", reply_json}});
}

}  // namespace tarvo::web
