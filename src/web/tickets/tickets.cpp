#include "web/tickets/tickets.hpp"

#include <exception>
#include <random>
#include <stdexcept>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/live_rooms.hpp"
#include "core/sub_admin_log.hpp"
#include "http/session.hpp"
#include "web/request/field_error.hpp"
#include "web/request/guards.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {

std::optional<StaffCaller> staff_caller(http::Request& request) {
  const core::RequestSession session = audit_session(request);
  if (!session.logged_in) return std::nullopt;
  StaffCaller caller;
  caller.role = session.user_role;
  caller.username = http::session(request).get_string("username").value_or("");
  if (session.user_role == "main_admin") {
    caller.main_admin = true;
    return caller;
  }
  if (session.user_role == "sub_admin") {
    caller.sub_admin_id = session.sub_admin_id;
    return caller;
  }
  return std::nullopt;
}

bool in_staff_scope(const StaffCaller& caller, const core::Ticket& ticket) {
  if (caller.main_admin) return !ticket.sub_admin_id;
  return ticket.sub_admin_id && caller.sub_admin_id && *ticket.sub_admin_id == *caller.sub_admin_id;
}

std::string staff_scope_sql(const StaffCaller& caller, db::Params& params) {
  if (caller.main_admin) return "sub_admin_id IS NULL";
  if (!caller.sub_admin_id) return "1 = 0";
  params.emplace_back("scope", *caller.sub_admin_id);
  return "sub_admin_id = :scope";
}

std::optional<core::Ticket> find_ticket(db::UnitOfWork& uow, const std::string& ticket_id) {
  return core::tickets().first(uow, "WHERE ticket_id = :t", {{"t", ticket_id}});
}

std::string generate_ticket_id(db::UnitOfWork& uow) {
  thread_local std::mt19937 generator{std::random_device{}()};
  std::uniform_int_distribution<int> digit(0, 9);
  for (;;) {
    std::string candidate = "TKT-";
    for (int i = 0; i < 8; ++i) candidate += static_cast<char>('0' + digit(generator));
    if (!find_ticket(uow, candidate)) return candidate;
  }
}

TicketUser check_ticket_user(db::UnitOfWork& uow, http::Request& request,
                             const std::string& secret_key, const std::string& username,
                             const std::string& token) {
  if (username.empty() || token.empty()) {
    return {reply(401, "Authentication required"), std::nullopt};
  }
  TokenCheck check = check_subpage_token(uow, request, secret_key, username, token);
  if (check.outcome == TokenCheck::Outcome::no_user) {
    return {reply(404, "User not found"), std::nullopt};
  }
  if (check.outcome == TokenCheck::Outcome::refused) {
    return {reply(403, "Invalid token"), std::nullopt};
  }
  return {std::nullopt, std::move(check.user)};
}

std::optional<std::string> text_member(const pyjson::Json& body, const char* key) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return std::string();
  if (!it->is_string()) return std::nullopt;
  return it->get<std::string>();
}

std::string text_prefix(std::string_view text, std::size_t count) {
  std::size_t seen = 0;
  for (std::size_t i = 0; i < text.size(); ++i) {
    if ((static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) continue;
    if (seen++ == count) return std::string(text.substr(0, i));
  }
  return std::string(text);
}

void log_ticket_action(db::UnitOfWork& uow, const core::RequestSession& request,
                       const std::string& ticket_id, const std::string& action,
                       const std::string& details, const std::string& performed_by) {
  std::string upper = action;
  for (char& c : upper) c = (c >= 'a' && c <= 'z') ? static_cast<char>(c - 'a' + 'A') : c;
  if (upper == "CREATE" || upper == "REPLY") return;
  try {
    const std::string text = "Ticket " + ticket_id + ": " + action + " - " + details;
    const std::string type = "TICKET_" + upper;
    std::optional<core::Ticket> ticket = find_ticket(uow, ticket_id);
    if (!ticket) throw std::runtime_error("Ticket " + ticket_id + " not found");
    if (ticket->sub_admin_id) {
      if (auto owner = core::sub_admins().get(uow, *ticket->sub_admin_id)) {
        core::log_sub_admin_action(uow, owner->username, type, text);
      }
    }
    core::log_user_action(uow, &request, ticket->username, type, text,
                          {.performed_by = performed_by});
  } catch (const std::exception& e) {
    try {
      uow.rollback();
    } catch (const std::exception&) {
    }
    log::error("Error logging ticket action: {}", e.what());
  }
}

http::Response ticket_details_reply(db::UnitOfWork& uow, const core::Ticket& ticket,
                                    bool for_staff) {
  uow.rollback();  // the look-ups' transaction; the marking opens its own
  uow.begin_write();
  std::vector<core::TicketReply> replies = core::replies_of(uow, ticket.id);
  for (core::TicketReply& reply : replies) {
    std::optional<bool>& seen = for_staff ? reply.seen_by_staff : reply.seen_by_user;
    if (reply.is_staff.value_or(false) == for_staff || seen.value_or(false)) continue;
    const core::TicketReply before = reply;
    seen = true;
    core::ticket_replies().update_changed(uow, reply, before);
  }
  uow.commit();
  pyjson::Json list = pyjson::Json::array();
  for (const core::TicketReply& reply : replies) list.push_back(core::reply_to_dict(reply));
  return http::Response::json(
      {{"success", true}, {"ticket", core::ticket_to_dict(uow, ticket)}, {"replies", list}});
}

int64_t query_page_number(const http::Request& request) {
  std::optional<int64_t> page = pytext::to_int(request.args().value("page", "1"));
  if (!page) refuse_field("page", "a whole number");
  return *page < 1 ? 1 : *page;
}

std::string ticket_room(const std::string& ticket_id) {
  return "room_ticket_" + ticket_id;
}
std::string user_room(const std::string& username) {
  return "room_user_" + username;
}

std::string staff_room(const core::Ticket& ticket) {
  return ticket.sub_admin_id ? core::sub_admin_room(*ticket.sub_admin_id)
                             : std::string(core::ADMIN_NOTIFICATION_ROOM);
}

void emit_guarded(http::socketio::Server* channel, std::string_view where,
                  const std::function<void(const EmitFn&)>& send) {
  try {
    EmitFn emit = [channel](const std::string& event, const pyjson::Json& payload,
                            const std::string& room) {
      if (!channel) throw std::runtime_error("the live channel is not running");
      channel->emit(event, payload, room);
    };
    send(emit);
  } catch (const std::exception& e) {
    log::error("SocketIO emit error in {}: {}", log::shown(where), e.what());
  }
}

}  // namespace tarvo::web
