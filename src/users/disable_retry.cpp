#include "users/disable_retry.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <thread>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/safe_names.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/l2tp_cisco/local_credential_reconcile.hpp"
#include "users/node_disconnect.hpp"
#include "users/node_sync.hpp"

namespace tarvo::users {

namespace {

std::atomic<int> g_runs_in_flight{0};

// The main server's L2TP and Cisco lines of these users that are still there are removed again:
// a removal that did not take at the disable is tried on every run until it does.
void retry_local_removals(const std::vector<std::string>& usernames) {
  for (const l2tp_cisco::LocalCredentialSource& source : l2tp_cisco::LOCAL_CREDENTIAL_SOURCES) {
    try {
      l2tp_cisco::NameSet present =
          l2tp_cisco::read_flat_credential_usernames(source.path, source.style);
      for (const std::string& username : usernames) {
        if (!present.contains(username)) continue;
        if (source.add(username, std::nullopt, "delete")) {
          log::info("Retry disable: the {} access of {} is removed from the main server.",
                    source.label, username);
        } else {
          log::warning("Retry disable: the {} access of {} is still on the main server.",
                       source.label, username);
        }
      }
    } catch (const std::exception& e) {
      log::error("Retry disable: the main server's {} file could not be read: {}", source.label,
                 e.what());
    }
  }
}

}  // namespace

void check_and_retry_disabled_users(db::Database& db, httpclient::Client& node_session) {
  exec::run_detached(g_runs_in_flight,
                     [&db, &node_session] { retry_disabled_users_run(db, node_session); });
}

int retry_runs_in_flight() {
  return g_runs_in_flight.load();
}

void retry_disabled_users_run(db::Database& db, httpclient::Client& node_session) {
  std::vector<std::string> usernames;
  std::vector<core::Node> online;
  try {
    db::UnitOfWork uow(db);
    timeutil::DateTime now = timeutil::now_local();
    for (const core::User& user : core::users().select(
             uow, "WHERE disabled_until > :d OR expiry_date < :e", {{"d", now}, {"e", now}})) {
      usernames.push_back(user.username);
    }
    if (usernames.empty()) return;
    online = core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}});
  } catch (const std::exception&) {
    return;
  }
  retry_local_removals(usernames);
  if (online.empty()) return;
  pyjson::Json commands = pyjson::Json::array();
  for (const std::string& username : usernames) {
    // A name that may not go into a node command stays out of the batch.
    if (core::is_safe_username(username)) commands.push_back(kill_command(username));
  }
  if (commands.empty()) return;
  std::vector<std::function<void()>> sends;
  for (const core::Node& node : online) {
    sends.emplace_back([&node_session, &commands, &node] {
      try {
        nodes::send_command_to_node_agent(node_session, node, commands);
      } catch (...) {
      }
    });
  }
  exec::run_bounded(DISABLE_RETRY_POOL, std::move(sends));
}

void retry_disable_on_node(db::Database& db, httpclient::Client& node_session,
                           const core::Node& node, const std::vector<core::User>& disabled_users) {
  for (const core::User& user : disabled_users) {
    try {
      disconnect_user_on_node(node_session, user.username, node);
      sync_user_to_nodes(db, node_session, user.username, "disable", node);
    } catch (const std::exception& e) {
      log::console("⚠️ Retry disable failed for user " + user.username + " on node " +
                   node.name + ": " + e.what());
    }
  }
}

}  // namespace tarvo::users
