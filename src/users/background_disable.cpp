#include "users/background_disable.hpp"

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "users/locked_user.hpp"

namespace tarvo::users {
namespace {

bool has_text(const std::optional<std::string>& value) {
  return value && !value->empty();
}

}  // namespace

std::string background_disable_reason(const pyjson::Json& ban_duration_minutes) {
  if (ban_duration_minutes.is_string()) return ban_duration_minutes.get<std::string>();
  if (ban_duration_minutes.is_number() && ban_duration_minutes.get<double>() > 0)
    return "CONNECTION_LIMIT";
  return "";
}

DisableOutcome disable_if_still_due(db::Database& db, httpclient::Client& node_session,
                                    const std::string& username,
                                    const pyjson::Json& ban_duration_minutes) {
  const std::string wanted = background_disable_reason(ban_duration_minutes);
  DisableOutcome outcome;
  with_user_locked(db, username, [&](const core::User& row) {
    pyjson::Json asked = ban_duration_minutes;
    if (wanted.empty()) {
      // Started with no reason: the row's own stands, and only while it is stored off.
      if (has_text(row.disable_reason) && row.disabled_until) asked = *row.disable_reason;
    } else if (row.disable_reason == wanted) {
      asked = ban_duration_minutes;
    } else {
      asked = nullptr;
    }
    if (asked.is_null()) {
      log::info("Background disable of {} ({}) left out: the user was changed since (now {}).",
                log::shown(username), wanted.empty() ? "no reason" : wanted,
                row.disable_reason.value_or("on"));
      return;
    }
    outcome = disable_user_outcome(db, node_session, username, asked);
  });
  return outcome;
}

void cut_if_still_off(db::Database& db, httpclient::Client& node_session,
                      const std::string& username) {
  with_user_locked(db, username, [&](const core::User& row) {
    if (!row.disabled_until || *row.disabled_until <= timeutil::now_local()) return;
    cut_disabled_user(db, node_session, username);
  });
}

}  // namespace tarvo::users
