#include "users/disable.hpp"

#include <algorithm>
#include <cmath>
#include <exception>
#include <filesystem>
#include <string_view>
#include <system_error>

#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/stored_json.hpp"
#include "core/model/users.hpp"
#include "core/user_log.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/singbox/disconnect.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "users/credential_push.hpp"
#include "users/local_credentials.hpp"
#include "users/main_disconnect.hpp"
#include "users/node_disconnect.hpp"
#include "users/node_sync.hpp"
#include "users/openvpn_client.hpp"
#include "users/status_cache.hpp"

namespace tarvo::users {
namespace {

constexpr int64_t kDisableDays = 3650;

// What the row holds for the later steps, read after the change and before the commit.
struct Captured {
  int64_t id = 0;
  std::optional<std::string> wg_pub, wg_ip, wg_instances, singbox_inbounds;
  std::optional<timeutil::DateTime> until;
};

std::optional<std::string> non_empty(const std::optional<std::string>& value) {
  if (value && !value->empty()) return value;
  return std::nullopt;
}

// The database step; nothing when the user does not exist or the step failed.
std::optional<Captured> mark_disabled(db::Database& db, const std::string& username,
                                      const std::optional<std::string>& reason,
                                      int64_t duration_minutes,
                                      const core::RequestSession* request) {
  try {
    db::UnitOfWork uow(db);
    // Disables run side by side (bulk and quota runs): the read below must not start a
    // transaction that cannot write later on SQLite.
    uow.begin_write();
    std::optional<core::User> user =
        core::users().first(uow, "WHERE username = :u", {{"u", username}});
    if (!user) return std::nullopt;
    std::optional<std::string> old_reason = user->disable_reason;
    std::string details;
    timeutil::DateTime now = timeutil::now_local();
    if (duration_minutes != 0) {
      user->disabled_until = timeutil::add_seconds(now, static_cast<double>(duration_minutes) * 60);
      user->disable_reason = "CONNECTION_LIMIT";
      details = "User disabled due to CONNECTION_LIMIT for " + std::to_string(duration_minutes) +
                " minutes";
    } else {
      // A connection-limit ban that still runs keeps its end when it is enforced again.
      const bool running_ban =
          (old_reason == "CONNECTION_LIMIT" || old_reason == "CONNECTION_LIMIT_PENALTY") &&
          user->disabled_until && *user->disabled_until > now;
      if (reason && !reason->empty()) {
        user->disable_reason = *reason;
      } else if (!user->disable_reason || user->disable_reason->empty()) {
        user->disable_reason = "GENERAL_DISABLE";
      }
      if (!running_ban || user->disable_reason != old_reason) {
        user->disabled_until = timeutil::add_days(now, kDisableDays);
      }
      details = "User disabled. Reason: " + user->disable_reason.value_or("");
    }
    Captured captured{.id = user->id,
                      .wg_pub = user->wg1_public_key,
                      .wg_ip = user->wg1_ip,
                      .wg_instances = user->allowed_wg_instances,
                      .singbox_inbounds = user->allowed_singbox_inbounds,
                      .until = user->disabled_until};
    core::users().update(uow, *user);
    uow.commit();
    if (user->disable_reason != old_reason) {
      uow.begin_write();
      core::log_user_action(uow, request, username, "MANUAL_DISABLE", details,
                            {.old_value = old_reason, .new_value = user->disable_reason});
    }
    log::info("DisableUser: User '{}' marked as disabled in DB.", log::shown(username));
    return captured;
  } catch (const std::exception& e) {
    log::error("DB Error in disable_user for {}: {}", log::shown(username), e.what());
    return std::nullopt;
  }
}

template <typename F>
void guarded(const char* what, const std::string& username, F&& step) {
  try {
    step();
  } catch (const std::exception& e) {
    log::error("DisableUser: {} for {}: {}", what, log::shown(username), e.what());
  }
}

// The OpenVPN per-client file of the main server goes, whatever rules the name was added under:
// only a name that cannot be one file of the folder has none. A removal that did not take is
// told ("OpenVPN could not be updated: ..."), as the L2TP and Cisco files' are.
std::vector<std::string> remove_main_ccd_file(const std::string& username) {
  if (username.empty() || username == "." || username == ".." ||
      username.find_first_of(std::string_view("/\0", 2)) != std::string::npos) {
    return {};
  }
  std::error_code ec;
  std::filesystem::remove(paths::real(std::string(CCD_DIR) + "/" + username), ec);
  if (!ec) return {};
  log::error("DisableUser: the OpenVPN per-client file of {} could not be removed: {}",
             log::shown(username), ec.message());
  return {
      "OpenVPN could not be updated: the main server's per-client file of the user could not "
      "be removed (the panel's log says why)."};
}

// Every live session of the user ended on the main server and on every online node.
void end_sessions(db::Database& db, httpclient::Client& node_session, const std::string& username) {
  disconnect_user(db, username);
  l2tp_cisco::disconnect_l2tp_user_local(username);
  l2tp_cisco::disconnect_cisco_user(username);
  disconnect_user_on_all_nodes(db, node_session, username);
}

}  // namespace

DisableOutcome disable_user_outcome(db::Database& db, httpclient::Client& node_session,
                                    const std::string& username,
                                    const pyjson::Json& ban_duration_minutes,
                                    const core::RequestSession* request) {
  DisableOutcome outcome;
  std::optional<std::string> reason;
  int64_t duration_minutes = 0;
  if (ban_duration_minutes.is_string()) {
    reason = ban_duration_minutes.get<std::string>();
  } else if (ban_duration_minutes.is_number() && ban_duration_minutes.get<double>() > 0) {
    reason = "CONNECTION_LIMIT";
    double minutes = ban_duration_minutes.get<double>();
    duration_minutes = ban_duration_minutes.is_number_float()
                           ? static_cast<int64_t>(std::trunc(std::min(minutes, 1e15)))
                           : ban_duration_minutes.get<int64_t>();
  }
  std::optional<Captured> row = mark_disabled(db, username, reason, duration_minutes, request);
  if (!row) return outcome;
  outcome.stored = true;
  outcome.until = row->until;

  try {
    set_user_live_status(username, {.active = 0, .last_update = timeutil::now()});
  } catch (const std::exception&) {
  }
  outcome.failures = remove_main_ccd_file(username);
  for (std::string& failure : remove_local_l2tp_cisco(username))
    outcome.failures.push_back(std::move(failure));
  if (non_empty(row->wg_pub)) {
    guarded("failed to remove wg1 peer", username, [&] {
      wireguard::manage_wg1_user_local_single(db, username, *row->wg_pub, row->wg_ip.value_or(""),
                                              "delete");
    });
  }
  if (non_empty(row->wg_instances)) {
    guarded("failed to remove wg2+ peers", username, [&] {
      pyjson::Json names =
          core::stored_list({"user", row->id, username, "allowed_wg_instances"}, row->wg_instances);
      for (const pyjson::Json& item : names) {
        std::string name = item.is_string() ? item.get<std::string>() : pytext::str(item);
        if (name == "wg1") continue;
        auto creds = wireguard::wg_instance_get_user_credentials(name, username);
        wireguard::manage_wg_user_local(name, username, "", "", "delete");
        wireguard::sync_wg_instance_peer_action_to_nodes(
            db, node_session, username, name, "delete",
            creds ? std::optional<std::string>(creds->public_key) : std::nullopt);
      }
    });
  }
  if (non_empty(row->singbox_inbounds)) {
    guarded("failed to remove sing-box users", username, [&] {
      pyjson::Json tags = core::stored_list({"user", row->id, username, "allowed_singbox_inbounds"},
                                            row->singbox_inbounds);
      for (const pyjson::Json& item : tags) {
        std::string tag = item.is_string() ? item.get<std::string>() : pytext::str(item);
        singbox::sync_singbox_user_to_nodes(db, node_session, username, tag, std::nullopt,
                                            "delete");
      }
      singbox::disconnect_singbox_user(db, node_session, username, row->singbox_inbounds);
    });
  }
  guarded("sync_user_to_nodes failed", username,
          [&] { sync_user_to_nodes(db, node_session, username, "disable"); });
  guarded("protocol sync delete failed", username, [&] {
    sync_single_credential_to_nodes(db, node_session, username, std::nullopt, std::nullopt,
                                    "delete", std::nullopt, row->wg_pub, row->wg_ip, "delete");
  });

  end_sessions(db, node_session, username);
  for (const std::string& failure : outcome.failures) {
    log::warning("Disable of {} partly failed: {}", log::shown(username), failure);
  }
  if (outcome.failures.empty()) {
    log::info("DisableUser: User '{}' fully disabled.", log::shown(username));
  } else {
    log::warning(
        "DisableUser: User '{}' is disabled and its sessions are ended, but the main server keeps "
        "its access where told above; the removal is tried again while it stays disabled.",
        log::shown(username));
  }
  return outcome;
}

bool disable_user_completely(db::Database& db, httpclient::Client& node_session,
                             const std::string& username, const pyjson::Json& ban_duration_minutes,
                             const core::RequestSession* request) {
  return disable_user_outcome(db, node_session, username, ban_duration_minutes, request).stored;
}

std::vector<std::string> cut_disabled_user(db::Database& db, httpclient::Client& node_session,
                                           const std::string& username) {
  std::vector<std::string> failures;
  try {
    log::info("DisableUser: ending the sessions of disabled user '{}'.", log::shown(username));
    failures = remove_main_ccd_file(username);
    for (std::string& failure : remove_local_l2tp_cisco(username))
      failures.push_back(std::move(failure));
    end_sessions(db, node_session, username);
  } catch (const std::exception& e) {
    log::error("DisableUser: could not end the sessions of disabled user {}: {}",
               log::shown(username), e.what());
  }
  return failures;
}

void safe_background_disable(db::Database& db, httpclient::Client& node_session,
                             const std::string& username, const std::string& reason) {
  try {
    log::info("⛔ Enforcing disable for {} (Reason: {})...", log::shown(username), reason);
    disable_user_completely(db, node_session, username);
  } catch (const std::exception& e) {
    log::error("❌ Error in background disable: {}", e.what());
  }
}

}  // namespace tarvo::users
