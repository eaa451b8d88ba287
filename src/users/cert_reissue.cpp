#include "users/cert_reissue.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <thread>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "users/crl_push.hpp"
#include "users/disable.hpp"
#include "users/enable.hpp"
#include "users/main_disconnect.hpp"
#include "users/node_disconnect.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

std::atomic<int> g_in_flight{0};

std::optional<core::User> load_user(db::Database& db, const std::string& username) {
  db::UnitOfWork uow(db);
  return core::users().first(uow, "WHERE username = :u", {{"u", username}});
}

void run_script(const std::vector<std::string>& argv, const char* what) {
  proc::Result run = run_openvpn_client_script_unlocked(argv, OPENVPN_ADD_CLIENT_TIMEOUT);
  if (!run.ok()) {
    throw std::runtime_error(std::string("openvpn.sh ") + what +
                             " failed: " + script_failure_text(run));
  }
}

}  // namespace

void reissue_openvpn_certificate(const std::string& username, bool revoke_first) {
  const OpenvpnClientFiles client = openvpn_client_files(username);
  std::lock_guard provision(provision_lock());
  if (revoke_first) run_script(client.revoke_command(), "--revokeclient");
  run_script(client.add_command(), "--addclient");
  const std::string made = paths::real(client.script_profile);
  if (!std::filesystem::exists(made)) {
    log::warning("New .ovpn file for {} was not created at {}", log::shown(username),
                 client.script_profile);
    return;
  }
  files::ensure_own_dir(OVPN_FILES_DIR, 0700);
  std::filesystem::rename(made, paths::real(client.stored_profile));
}

namespace {

std::string failures_text(const std::vector<CrlPushFailure>& failures) {
  pyjson::Json list = pyjson::Json::array();
  for (const CrlPushFailure& f : failures) list.push_back({{"node", f.node}, {"error", f.error}});
  return pyjson::dumps(list);
}

}  // namespace

void revoke_and_reissue_cert_task(db::Database& db, httpclient::Client& node_session,
                                  http::socketio::Server* live, const std::string& username) {
  log::info("[SLOW JOB] Starting background CERTIFICATE generation for: {}", log::shown(username));
  std::optional<core::User> user = load_user(db, username);
  if (!user) {
    log::error("[SLOW JOB] Revoke failed: User {} not found.", log::shown(username));
    return;
  }
  // Noted before anything changes: the enable path at the end would lift this disable.
  const bool was_disabled = user->disabled_until && *user->disabled_until > timeutil::now_local();
  try {
    disconnect_user(db, username);
    disconnect_user_on_all_nodes(db, node_session, username);
    timeutil::pause(CERT_REISSUE_PAUSE);
    reissue_openvpn_certificate(username);
    std::vector<CrlPushFailure> failed = sync_revocation_list_to_online_nodes(db);
    if (was_disabled) {
      log::info("[SLOW JOB] {} was disabled before the revocation and stays disabled.",
                log::shown(username));
    } else {
      std::optional<core::User> current = load_user(db, username);
      enable_user(db, node_session, live, username, current ? current->max_clients : 1);
    }
    if (!failed.empty()) {
      log::warning("[SLOW JOB] Completed with node sync failures for {}: {}", log::shown(username),
                   failures_text(failed));
    } else {
      log::info("[SLOW JOB] Certificate re-issue for {} completed.", log::shown(username));
    }
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         "[SLOW JOB] CRITICAL ERROR during revoke task for " +
                             log::shown(username) + ": " + e.what(),
                         e);
    disable_user_completely(db, node_session, username);
  }
}

void start_revoke_and_reissue_cert(db::Database& db, httpclient::Client& node_session,
                                   http::socketio::Server* live, const std::string& username) {
  exec::run_detached(g_in_flight, [&db, &node_session, live, username] {
    try {
      revoke_and_reissue_cert_task(db, node_session, live, username);
    } catch (const std::exception& e) {
      log::write_exception(
          log::Level::error,
          "Certificate re-issue for " + log::shown(username) + " ended: " + e.what(), e);
    }
  });
}

int cert_reissues_in_flight() {
  return g_in_flight.load();
}

}  // namespace tarvo::users
