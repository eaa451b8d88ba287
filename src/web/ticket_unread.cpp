/*
 * Answers how many tickets hold replies the caller has not seen yet. A request with both a name
 * and a token is counted as that user's; otherwise the signed-in staff caller's scope decides.
 * Both ways end in the same counting query, and a caller that is not admitted gets a count of 0 in
 * an ordinary success reply.
 */
#include "web/ticket_unread.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "web/subpage_token.hpp"

namespace tarvo::web {
namespace {

http::Response count_reply(int64_t count) {
  return http::Response::json({{"success", true}, {"unread_count", count}});
}

// The tickets under `where` that hold at least one reply matching `reply_test`.
int64_t tickets_with_new_replies(db::UnitOfWork& uow, const std::string& where,
                                 const db::Params& params, const std::string& reply_test) {
  // The two flags are bound here, so `where` and `reply_test` may use :yes and :no, while `params`
  // must not bring values under those names. EXISTS counts a ticket once: three unseen replies in
  // one ticket add 1, not 3.
  db::Params all = params;
  all.emplace_back("yes", true);
  all.emplace_back("no", false);
  std::vector<db::Row> rows = db::query(
      uow,
      "SELECT COUNT(*) AS n FROM tickets WHERE " + where +
          " AND EXISTS (SELECT 1 FROM ticket_replies r WHERE r.ticket_id = tickets.id AND " +
          reply_test + ")",
      all);
  return rows.empty() ? 0 : rows.front().integer("n").value_or(0);
}

}  // namespace

http::Response api_get_unread_ticket_count(http::Request& request, const TicketServices& services) {
  const std::string token = request.args().value("token", "");
  const std::string username = request.args().value("username", "");
  // With both values given the request never falls through to the staff count, even when a staff
  // session is present.
  if (!token.empty() && !username.empty()) {
    db::UnitOfWork uow(services.db);
    TokenCheck check =
        check_subpage_token(uow, request.remote_addr, services.secret_key, username, token);
    if (check.outcome == TokenCheck::Outcome::no_user) {
      log::warning("User not found: {}", username);
      return count_reply(0);
    }
    if (check.outcome == TokenCheck::Outcome::refused) {
      log::warning("Token mismatch for user {}", username);
      return count_reply(0);
    }
    return count_reply(tickets_with_new_replies(uow, "username = :u", {{"u", username}},
                                                "r.is_staff = :yes AND r.seen_by_user = :no"));
  }
  std::optional<StaffCaller> caller = staff_caller(request);
  if (!caller) return count_reply(0);
  try {
    db::UnitOfWork uow(services.db);
    db::Params params;
    const std::string scope = staff_scope_sql(*caller, params);
    // Staff count what users wrote and staff has not seen, the mirror of the user's test above.
    // `scope` is built in its own statement because that call also receives `params`.
    return count_reply(
        tickets_with_new_replies(uow, scope, params, "r.is_staff = :no AND r.seen_by_staff = :no"));
  } catch (const std::exception& e) {
    log::error("Unread count error: {}", e.what());
    return count_reply(0);
  }
}

}  // namespace tarvo::web
