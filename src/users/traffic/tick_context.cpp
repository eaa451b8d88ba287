/*
 * Builds the tasks that the tick queues for work on the servers. Each closure captures its own
 * copies of the name, reason or session record, so it can run on another thread after the per-user
 * values it was built from are gone.
 */
#include "users/traffic/tick_context.hpp"

#include "users/background_disable.hpp"
#include "users/session_kill.hpp"

namespace tarvo::traffic {

AsyncTask disable_user_task(const std::string& username, const Json& ban_minutes) {
  AsyncTask task;
  task.name = "disable_user_completely";
  task.args = Json::array({username, ban_minutes});
  task.func = [username, ban_minutes](db::Database& db, httpclient::Client& node_session) {
    users::disable_if_still_due(db, node_session, username, ban_minutes);
  };
  return task;
}

AsyncTask cut_disabled_user_task(const std::string& username) {
  AsyncTask task;
  task.name = "cut_disabled_user";
  task.args = Json::array({username});
  task.func = [username](db::Database& db, httpclient::Client& node_session) {
    users::cut_if_still_off(db, node_session, username);
  };
  return task;
}

AsyncTask kill_session_task(const SessionRecord& victim) {
  AsyncTask task;
  task.name = "kill_specific_session";
  Json record = victim.to_json();
  // Copied into args before the closure below moves the record out; in the other order args would
  // show a moved-from value.
  task.args = Json::array({record});
  task.func = [record = std::move(record)](db::Database& db, httpclient::Client&) {
    users::kill_specific_session(db, record);
  };
  return task;
}

}  // namespace tarvo::traffic
