#pragma once
// What every support-ticket view shares: the public "TKT-" numbers, the callers and the staff
// scope they may see, the stored values of status, priority and department, the user's token
// check of the subscription page, the ticket action log, and the live rooms and events.
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "base/pyjson.hpp"
#include "core/model/audit.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "http/socketio.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {

// What the ticket views are given: the database, the application's secret key (the users'
// tokens) and the live channel (null when there is none: every event then fails as a channel
// failure would).
struct TicketServices {
  db::Database& db;
  std::string secret_key;
  http::socketio::Server* channel = nullptr;
};

inline constexpr const char* TICKET_STATUSES[] = {"open", "in_progress", "closed"};
inline constexpr const char* TICKET_PRIORITIES[] = {"low", "normal", "high", "urgent"};
inline constexpr const char* TICKET_DEPARTMENTS[] = {"general", "technical", "billing", "support"};

template <std::size_t N>
bool one_of(const std::string& value, const char* const (&values)[N]) {
  for (const char* v : values) {
    if (value == v) return true;
  }
  return false;
}

// A staff caller of the panel: a signed-in main admin or sub-admin session.
struct StaffCaller {
  bool main_admin = false;
  std::optional<int64_t> sub_admin_id;  // a sub-admin's own id
  std::string username;
  std::string role;  // "main_admin" or "sub_admin"
};
// The staff caller of the request, or nothing when the session is neither.
std::optional<StaffCaller> staff_caller(http::Request& request);
// Whether the ticket lies in the caller's staff scope: the main admin's are the tickets without
// an owner sub-admin, a sub-admin's those it owns.
bool in_staff_scope(const StaffCaller& caller, const core::Ticket& ticket);
// The SQL condition (on the tickets table) and its parameter of the caller's staff scope.
std::string staff_scope_sql(const StaffCaller& caller, db::Params& params);

// The ticket whose public number is exactly `ticket_id`, or nothing.
std::optional<core::Ticket> find_ticket(db::UnitOfWork& uow, const std::string& ticket_id);
// A "TKT-" number that no stored ticket carries now (eight digits from the general-purpose
// generator: the number names a ticket, it proves nothing).
std::string generate_ticket_id(db::UnitOfWork& uow);

// The outcome of the user's token check of a subscription-page call, in its fixed order: an
// empty name or token (401 "Authentication required"), a name no user has (404 "User not
// found"), a wrong token (403 "Invalid token"; also while failed checks from the address lock
// the name). The token is compared in constant time and every failure counts for the lock.
struct TicketUser {
  std::optional<http::Response> refusal;
  std::optional<core::User> user;
};
TicketUser check_ticket_user(db::UnitOfWork& uow, http::Request& request,
                             const std::string& secret_key, const std::string& username,
                             const std::string& token);

// A member of a JSON object as text: "" when absent or null, nothing when of another kind.
std::optional<std::string> text_member(const pyjson::Json& body, const char* key);
// The first `count` characters of UTF-8 text.
std::string text_prefix(std::string_view text, std::size_t count);

// The ticket action log: after the caller's commit, a change of status, priority or department
// ("CREATE" and "REPLY", in any case, write nothing) is written as "TICKET_<ACTION>" with the
// details "Ticket <id>: <action> - <details>": first to the owner sub-admin's action log when
// the ticket has one, then to the user's change log. Never throws; a failure is logged as
// "Error logging ticket action: <error>".
void log_ticket_action(db::UnitOfWork& uow, const core::RequestSession& request,
                       const std::string& ticket_id, const std::string& action,
                       const std::string& details, const std::string& performed_by);

// Opens a ticket for one side: every reply of the other side (the user's for staff, staff's for
// the user) not yet seen by this side is marked seen and committed; then 200 with the ticket and
// all its replies, oldest first.
http::Response ticket_details_reply(db::UnitOfWork& uow, const core::Ticket& ticket,
                                    bool for_staff);

// The "page" query value as a whole number (below 1 counts as 1); one that is none is the
// client's error (FieldError "page must be a whole number", answered 400).
int64_t query_page_number(const http::Request& request);

// Live rooms of tickets.
std::string ticket_room(const std::string& ticket_id);
std::string user_room(const std::string& username);
// The staff room that hears of a ticket: its owner sub-admin's, else the main admin's.
std::string staff_room(const core::Ticket& ticket);

// Sends the events of one operation in their order, after its commit: `send` emits them one by
// one through the function it is given. A failure (also of building a payload, or no channel)
// is logged as "SocketIO emit error in <where>: <error>" and skips the rest; nothing reaches
// the caller.
using EmitFn = std::function<void(const std::string& event, const pyjson::Json& payload,
                                  const std::string& room)>;
void emit_guarded(http::socketio::Server* channel, std::string_view where,
                  const std::function<void(const EmitFn&)>& send);

}  // namespace tarvo::web
