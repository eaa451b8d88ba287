#include "web/upkeep/fix_bans_page.hpp"

#include <cmath>
#include <cstdint>
#include <exception>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "users/enable.hpp"
#include "web/request/guards.hpp"

namespace tarvo::web {
namespace {

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& line : lines) out += (out.empty() ? "" : "<br>") + line;
  return out;
}

// The ban fields cleared in this run, saved together; the enables have stored the same already.
void save_cleared(db::Database& db, const std::vector<int64_t>& ids) {
  db::UnitOfWork uow(db);
  uow.begin_write();
  db::Params params;
  const std::string in = db::in_list("id", ids, params);
  db::execute(uow,
              "UPDATE " + db::quote_identifier("user") +
                  " SET disabled_until = NULL, disable_reason = NULL WHERE id IN (" + in + ")",
              params);
  uow.commit();
}

std::string fix_bans_page(db::Database& db, httpclient::Client& node_session,
                          http::socketio::Server* live, const core::RequestSession& viewer) {
  const timeutil::DateTime now = timeutil::now_local();
  std::vector<std::string> lines = {"<h3>⏱ Server Time: " + timeutil::str(now) + "</h3>", "<hr>"};
  std::vector<core::User> banned;
  {
    db::UnitOfWork uow(db);
    banned = core::users().select(
        uow, "WHERE disabled_until IS NOT NULL AND disable_reason IN (:limit, :penalty)",
        {{"limit", "CONNECTION_LIMIT"}, {"penalty", "CONNECTION_LIMIT_PENALTY"}});
  }
  lines.push_back("Found " + std::to_string(banned.size()) +
                  " users with CONNECTION_LIMIT reason.<br><br>");

  std::vector<int64_t> cleared;
  int64_t lifted = 0;
  for (const core::User& user : banned) {
    const timeutil::DateTime until = *user.disabled_until;
    std::string line = "<b>User:</b> " + http::html_escape(user.username) + " | <b>Until:</b> " +
                       timeutil::str(until) + " | ";
    if (until <= now) {
      try {
        // The ban ends; a run-out time or a used-up limit keeps the user off, and its reason
        // (stored by the enable) is not cleared with the others.
        const users::EnableHold hold = users::enable_hold_of(user, timeutil::now_local());
        if (!hold.holds()) cleared.push_back(user.id);
        if (!users::enable_user(db, node_session, live, user.username, user.max_clients, &viewer)) {
          throw std::runtime_error("enable_user returned false");
        }
        if (hold.holds()) {
          line += "<span style='color:orange'>⚠ " + http::html_escape(users::enabled_words(hold)) +
                  "</span>";
        } else {
          line += "<span style='color:green'>✅ UNBANNED SUCCESSFULLY</span>";
          ++lifted;
        }
      } catch (const std::exception& e) {
        line += "<span style='color:red'>❌ ERROR: " + http::html_escape(db::shown_error_text(e)) +
                "</span>";
      }
    } else {
      const auto left = static_cast<int64_t>(std::trunc(timeutil::diff_seconds(until, now)));
      line += "<span style='color:orange'>⏳ WAIT (" + std::to_string(left) + "s left)</span>";
    }
    lines.push_back(std::move(line));
  }

  if (lifted > 0) {
    save_cleared(db, cleared);
    lines.push_back("<hr><b>Successfully saved " + std::to_string(lifted) + " changes to DB.</b>");
  }
  return joined(lines);
}

}  // namespace

http::Response debug_fix_bans(http::Request& request, db::Database& db,
                              httpclient::Client& node_session, http::socketio::Server* live) {
  const core::RequestSession viewer = audit_session(request);
  try {
    return http::Response(fix_bans_page(db, node_session, live, viewer));
  } catch (const std::exception& e) {
    return http::Response("<h1>CRITICAL ERROR: " + http::html_escape(db::shown_error_text(e)) +
                          "</h1>");
  }
}

}  // namespace tarvo::web
