#include "web/tickets/unread.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "web/subpage/token.hpp"

namespace tarvo::web {
namespace {

http::Response count_reply(int64_t count) {
  return http::Response::json({{"success", true}, {"unread_count", count}});
}

// The replies new for the user, and for staff.
constexpr const char* NEW_FOR_USER = "r.is_staff = :by_staff AND r.seen_by_user = :seen";
constexpr const char* NEW_FOR_STAFF = "r.is_staff = :by_staff AND r.seen_by_staff = :seen";

// The tickets under `where` that hold at least one reply matching `reply_test`.
int64_t tickets_with_new_replies(db::UnitOfWork& uow, const std::string& where,
                                 const db::Params& params, const char* reply_test) {
  db::Params all = params;
  all.emplace_back("by_staff", reply_test == NEW_FOR_USER);
  all.emplace_back("seen", false);
  std::vector<db::Row> rows = db::query(
      uow,
      "SELECT COUNT(*) AS n FROM tickets WHERE " + where +
          " AND EXISTS (SELECT 1 FROM ticket_replies r WHERE r.ticket_id = tickets.id AND " +
          std::string(reply_test) + ")",
      all);
  return rows.empty() ? 0 : rows.front().integer("n").value_or(0);
}

}  // namespace

http::Response api_get_unread_ticket_count(http::Request& request, const TicketServices& services) {
  const std::string token = request.args().value("token", "");
  const std::string username = request.args().value("username", "");
  if (!token.empty() && !username.empty()) {
    db::UnitOfWork uow(services.db);
    TokenCheck check = check_subpage_token(uow, request, services.secret_key, username, token);
    if (check.outcome == TokenCheck::Outcome::no_user) {
      log::warning("User not found: {}", log::shown(username));
      return count_reply(0);
    }
    if (check.outcome == TokenCheck::Outcome::refused) {
      log::warning("Token mismatch for user {}", log::shown(username));
      return count_reply(0);
    }
    return count_reply(
        tickets_with_new_replies(uow, "username = :u", {{"u", username}}, NEW_FOR_USER));
  }
  std::optional<StaffCaller> caller = staff_caller(request);
  if (!caller) return count_reply(0);
  try {
    db::UnitOfWork uow(services.db);
    db::Params params;
    const std::string scope = staff_scope_sql(*caller, params);
    return count_reply(tickets_with_new_replies(uow, scope, params, NEW_FOR_STAFF));
  } catch (const std::exception& e) {
    log::error("Unread count error: {}", e.what());
    return count_reply(0);
  }
}

}  // namespace tarvo::web
