#include "maintenance/cluster_migration/local_credentials.hpp"

#include <cmath>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/line_text.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "users/status.hpp"

namespace tarvo::cluster_migration {
namespace {

bool empty(const std::optional<std::string>& value) {
  return !value || value->empty();
}

// The users of one protocol switch that may use the VPN now, in the database's order.
std::vector<core::User> active_users(db::UnitOfWork& uow, bool core::User::*enabled) {
  std::vector<core::User> out;
  for (core::User& user : core::users().select(uow, "ORDER BY id")) {
    if (user.*enabled && users::is_user_active(user)) out.push_back(std::move(user));
  }
  return out;
}

void write_whole(const char* path, std::vector<std::string> lines) {
  l2tp_cisco::rewrite_credential_file(
      path, "", [&lines](std::vector<std::string>) { return std::move(lines); });
}

}  // namespace

bool credential_text_safe(std::string_view text) {
  for (unsigned char c : text) {
    if (c == '"' || c == '\\' || c < 32 || c == 127) return false;
  }
  return !line_text::breaks_line(text);
}

void log_skipped_credential(std::string_view what, const std::string& username) {
  log::warning(
      "[MIGRATION SMART] {} of {} skipped: it holds a quote, a backslash or a control "
      "character",
      what, log::shown(username));
}

void rebuild_local_chap_secrets(db::UnitOfWork& uow, const ProgressLog& log) {
  std::vector<core::User> selected = active_users(uow, &core::User::enable_l2tp);
  std::vector<std::string> lines = {CHAP_SECRETS_TITLE, CHAP_SECRETS_COLUMNS};
  for (const core::User& user : selected) {
    if (empty(user.l2tp_password)) continue;
    if (!credential_text_safe(user.username) || !credential_text_safe(*user.l2tp_password)) {
      log_skipped_credential("the L2TP line", user.username);
      continue;
    }
    lines.push_back("\"" + user.username + "\" l2tpd \"" + *user.l2tp_password + "\" *\n");
  }
  write_whole(CHAP_SECRETS_PATH, std::move(lines));
  log("📝 Wrote " + std::to_string(selected.size()) + " L2TP users (Instant Write).", 40);
}

void rebuild_local_ocpasswd(db::UnitOfWork& uow, const ProgressLog& log) {
  std::vector<core::User> selected = active_users(uow, &core::User::enable_cisco);
  log("🔎 Found " + std::to_string(selected.size()) + " Cisco users. Hashing in memory...", 41);
  std::vector<std::string> lines;
  for (const core::User& user : selected) {
    if (empty(user.cisco_password)) continue;
    if (!credential_text_safe(user.username) || !credential_text_safe(*user.cisco_password)) {
      log_skipped_credential("the Cisco line", user.username);
      continue;
    }
    lines.push_back(user.username + ":*:" + l2tp_cisco::ocpasswd_hash(*user.cisco_password) + "\n");
  }
  write_whole(OCPASSWD_PATH, std::move(lines));
  log("⚡ Turbo-Hashed & Wrote " + std::to_string(selected.size()) + " Cisco users instantly.", 42);
}

void sync_local_wg1_peers(db::UnitOfWork& uow, const ProgressLog& log) {
  try {
    // Held from the query to the rebuild, so that a peer stored meanwhile is not lost.
    std::lock_guard store_lock(wireguard::wg1_local_db_lock());
    std::vector<core::User> selected;
    for (core::User& user : core::users().select(uow, "ORDER BY id")) {
      if (user.enable_wg1) selected.push_back(std::move(user));
    }
    const db::DateTime now = timeutil::now_local();
    pyjson::Json peers = pyjson::Json::object();
    int count = 0;
    for (core::User& user : selected) {
      try {
        if (!users::is_user_active(user)) continue;
        if (user.expiry_date && !(*user.expiry_date > now)) continue;
        if (user.data_limit && *user.data_limit != 0) {
          const int64_t used = user.download_bytes.value_or(0) + user.upload_bytes.value_or(0);
          const double unit =
              user.data_limit_unit.value_or("GB") == "MB" ? 1048576.0 : 1073741824.0;
          if (used >= static_cast<int64_t>(std::trunc(*user.data_limit * unit))) continue;
        }
        if (empty(user.wg1_public_key) || empty(user.wg1_private_key) || empty(user.wg1_ip)) {
          if (!wireguard::ensure_user_wg1_credentials(uow, user)) continue;
        }
        const std::string key = pytext::strip(user.wg1_public_key.value_or(""));
        std::string address = pytext::strip(user.wg1_ip.value_or(""));
        if (key.empty() || address.empty()) continue;
        if (address.find('/') == std::string::npos) address += "/32";
        peers[user.username] = {{"public_key", key}, {"allowed_ip", address}};
        ++count;
      } catch (const std::exception&) {
        // this user is left out
      }
    }
    wireguard::wg1_save_peers(peers);
    if (!wireguard::wg1_build_conf_from_db()) {
      throw std::runtime_error("Failed to build wg1.conf from wg1_base.conf");
    }
    if (!wireguard::wg1_apply_conf()) throw std::runtime_error("Failed to apply wg1.conf");
    log("🛡️ WireGuard peers synced locally: " + std::to_string(count), 44);
  } catch (const std::exception& e) {
    log(std::string("⚠️ WireGuard local sync failed: ") + e.what(), 44);
  }
}

}  // namespace tarvo::cluster_migration
