#include "users/disable_retry.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <system_error>
#include <thread>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/safe_names.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "protocols/l2tp_cisco/local_credential_reconcile.hpp"
#include "protocols/openvpn/paths.hpp"
#include "users/edit/user_edit.hpp"
#include "users/node_disconnect.hpp"
#include "users/node_sync.hpp"

namespace tarvo::users {

namespace {

std::atomic<int> g_runs_in_flight{0};

// The user is still disabled or expired, read under its edit lock that the caller holds: a
// renewal or an edit that came after the run's query stands.
bool still_off(db::Database& db, int64_t id) {
  db::UnitOfWork uow(db);
  const timeutil::DateTime now = timeutil::now_local();
  std::optional<core::User> user = core::users().get(uow, id);
  return user && ((user->disabled_until && *user->disabled_until > now) ||
                  (user->expiry_date && *user->expiry_date < now));
}

// Removes what `remove` takes of each user for which `present` holds, each under its edit lock
// and read again there; `label` names the access in the log lines.
void retry_removals(db::Database& db, const std::vector<core::User>& users, const char* label,
                    const std::function<bool(const std::string&)>& present,
                    const std::function<bool(const std::string&)>& remove) {
  for (const core::User& user : users) {
    if (!present(user.username)) continue;
    const std::string shown = log::shown(user.username);
    try {
      exec::KeyLocks::Guard guard = lock_user_edit(user.id);
      if (!still_off(db, user.id)) continue;
      if (remove(user.username)) {
        log::info("Retry disable: the {} access of {} is removed from the main server.", label,
                  shown);
      } else {
        log::warning("Retry disable: the {} access of {} is still on the main server.", label,
                     shown);
      }
    } catch (const std::exception& e) {
      log::error("Retry disable: the {} access of {} could not be removed: {}", label, shown,
                 e.what());
    }
  }
}

// The main server's OpenVPN per-client files, L2TP and Cisco lines of these users that are still
// there are removed again: a removal that did not take at the disable is tried on every run
// until it does.
void retry_local_removals(db::Database& db, const std::vector<core::User>& users) {
  try {
    const std::vector<std::string> listed = files::list_dir(openvpn::CCD_DIR, true);
    const std::set<std::string> files(listed.begin(), listed.end());
    retry_removals(
        db, users, "OpenVPN", [&](const std::string& name) { return files.contains(name); },
        [](const std::string& name) {
          std::error_code ec;
          std::filesystem::remove(paths::real(std::string(openvpn::CCD_DIR) + "/" + name), ec);
          return !ec;
        });
  } catch (const std::exception& e) {
    log::error("Retry disable: the main server's OpenVPN per-client folder could not be read: {}",
               e.what());
  }
  for (const l2tp_cisco::LocalCredentialSource& source : l2tp_cisco::LOCAL_CREDENTIAL_SOURCES) {
    try {
      l2tp_cisco::NameSet present =
          l2tp_cisco::read_flat_credential_usernames(source.path, source.style);
      retry_removals(
          db, users, source.label, [&](const std::string& name) { return present.contains(name); },
          [&](const std::string& name) { return source.add(name, std::nullopt, "delete"); });
    } catch (const std::exception& e) {
      log::error("Retry disable: the main server's {} file could not be read: {}", source.label,
                 e.what());
    }
  }
}

}  // namespace

void check_and_retry_disabled_users(db::Database& db, httpclient::Client& node_session) {
  exec::run_detached(
      g_runs_in_flight, [&db, &node_session] { retry_disabled_users_run(db, node_session); },
      "check_and_retry_disabled_users");
}

int retry_runs_in_flight() {
  return g_runs_in_flight.load();
}

void retry_disabled_users_run(db::Database& db, httpclient::Client& node_session) {
  std::vector<core::User> users;
  std::vector<std::string> usernames;
  std::vector<core::Node> online;
  try {
    db::UnitOfWork uow(db);
    timeutil::DateTime now = timeutil::now_local();
    users = core::users().select(uow, "WHERE disabled_until > :d OR expiry_date < :e",
                                 {{"d", now}, {"e", now}});
    for (const core::User& user : users) usernames.push_back(user.username);
    if (usernames.empty()) return;
    online = core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}});
  } catch (const std::exception&) {
    return;
  }
  retry_local_removals(db, users);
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
      log::console("⚠️ Retry disable failed for user " + log::shown(user.username) +
                   " on node " + log::shown(node.name) + ": " + e.what());
    }
  }
}

}  // namespace tarvo::users
