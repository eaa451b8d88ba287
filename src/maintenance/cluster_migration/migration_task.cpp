#include "maintenance/cluster_migration/migration_task.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <exception>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/safe_names.hpp"
#include "maintenance/cluster_migration/installer_source.hpp"
#include "maintenance/cluster_migration/local_credentials.hpp"
#include "maintenance/cluster_migration/local_services.hpp"
#include "maintenance/cluster_migration/node_migration.hpp"
#include "nodes/agent_secrets.hpp"
#include "protocols/openvpn/agent_upkeep.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "users/status.hpp"

namespace tarvo::cluster_migration {
namespace {

struct MigrationStatus {
  bool running = false;
  pyjson::Json progress = 0;
  std::string current_step;
  std::vector<std::string> logs;
  bool completed = false;
  std::optional<std::string> error;
};

// MIGRATION_LOCK and MIGRATION_STATUS.
std::mutex status_mutex;
MigrationStatus& status() {
  static MigrationStatus record;
  return record;
}

std::atomic<int> in_flight{0};

// The run's progress writer: a message, and a progress value when above 0.
void log_step(const std::string& message, double progress = 0) {
  {
    std::lock_guard lock(status_mutex);
    MigrationStatus& s = status();
    s.logs.push_back("[" + timeutil::strftime(timeutil::now_local(), "%H:%M:%S") + "] " + message);
    if (progress > 0) {
      const double shown = std::min(100.0, progress);
      s.progress = shown == std::floor(shown) ? pyjson::Json(static_cast<int64_t>(shown))
                                              : pyjson::Json(shown);
      s.current_step = message;
    }
  }
  log::console("[MIGRATION SMART] " + message);
}

// The node phase shows its unrounded share as a real number, as every other step a whole one.
void log_node_step(const std::string& message, double progress) {
  log_step(message, 0);
  std::lock_guard lock(status_mutex);
  status().progress = std::min(100.0, progress);
  status().current_step = message;
}

bool empty(const std::optional<std::string>& value) {
  return !value || value->empty();
}

std::vector<core::Node> online_nodes(db::UnitOfWork& uow) {
  std::vector<core::Node> out;
  for (core::Node& node : core::nodes().select(uow, "ORDER BY id")) {
    if (node.status && *node.status == "online") out.push_back(std::move(node));
  }
  return out;
}

void agent_phase(db::Database& db) {
  log_step("Phase 0: Updating Node Agents...", 1);
  std::vector<core::Node> nodes;
  try {
    db::UnitOfWork uow(db);
    nodes = online_nodes(uow);
  } catch (const std::exception&) {
    nodes.clear();
  }
  int attempted = 0, updated = 0;
  for (core::Node& node : nodes) {
    ++attempted;
    try {
      log_step("🔧 Updating agent on node: " + log::shown(node.name) + " ...", 1);
      // A node set up before secrets existed gets its own with the update.
      nodes::ensure_agent_secret(db, node);
      openvpn::AgentUpdateResult result = openvpn::update_agent_on_node_task(node);
      if (result.success) {
        ++updated;
        log_step("✅ Agent updated on " + log::shown(node.name), 1);
      } else {
        log_step("⚠️ Agent update failed on " + log::shown(node.name) + ": " + result.message,
                 1);
      }
    } catch (const std::exception& e) {
      log_step("⚠️ Agent update failed on " + log::shown(node.name) + ": " + e.what(), 1);
    }
  }
  log_step("✅ Agent update phase finished (" + std::to_string(updated) + "/" +
               std::to_string(attempted) + " attempted).",
           2);
}

void protocol_phase(db::UnitOfWork& uow) {
  log_step("Phase 1: Ensuring protocols active...", 5);
  std::vector<core::User> needing;
  for (core::User& user : core::users().select(uow, "ORDER BY id")) {
    if (!user.enable_l2tp || !user.l2tp_password || !user.enable_cisco || !user.cisco_password ||
        !user.enable_wg1 || !user.wg1_public_key) {
      needing.push_back(std::move(user));
    }
  }
  if (!needing.empty()) {
    log_step("Updating protocols for " + std::to_string(needing.size()) + " users in DB...", 10);
    for (core::User& user : needing) {
      // Only the protocol columns are written: the traffic counters may move meanwhile.
      const core::User before = user;
      if (!user.enable_l2tp || empty(user.l2tp_password)) {
        user.enable_l2tp = true;
        if (empty(user.l2tp_password)) user.l2tp_password = core::generate_l2tp_password();
      }
      if (!user.enable_cisco || empty(user.cisco_password)) {
        user.enable_cisco = true;
        if (empty(user.cisco_password)) user.cisco_password = core::generate_l2tp_password();
      }
      const bool wants_wg1 = !user.enable_wg1 || empty(user.wg1_public_key) || empty(user.wg1_ip);
      if (wants_wg1) user.enable_wg1 = true;
      core::users().update_changed(uow, user, before);
      if (wants_wg1 && (empty(user.wg1_public_key) || empty(user.wg1_ip))) {
        wireguard::ensure_user_wg1_credentials(uow, user);
      }
    }
    uow.commit();
  }
  log_step("✅ Database ready.", 20);
}

void services_phase() {
  log_step("Phase 2: Checking Local Services...", 25);
  struct Service {
    const char* file;
    const char* path;
    const char* program;
    const char* shown;
    double progress;
  };
  for (const Service& s :
       {Service{CISCO_INSTALLER, CISCO_INSTALLER_PATH, "ocserv", "Cisco", 30},
        Service{L2TP_INSTALLER, L2TP_INSTALLER_PATH, "xl2tpd", "L2TP", 35},
        Service{WIREGUARD_INSTALLER, WIREGUARD_INSTALLER_PATH, "wg", "WireGuard", 36}}) {
    auto [ok, message] =
        install_local_service_step(installer_url(s.file), s.path, s.program, s.shown);
    (void)ok;
    log_step(message, s.progress);
  }
}

std::vector<std::string> read_ocpasswd_lines() {
  std::optional<std::string> text = files::read(OCPASSWD_PATH);
  std::vector<std::string> lines;
  if (!text) return lines;
  for (std::string_view line : pytext::split_lines_keepends(*text)) lines.emplace_back(line);
  return lines;
}

// The active candidates of every online node, by node id.
std::map<int64_t, std::vector<UserRecord>> node_users(db::UnitOfWork& uow) {
  const db::DateTime now = timeutil::now_local();
  std::map<int64_t, std::vector<UserRecord>> map;
  for (const core::User& user : core::users().select(uow, "ORDER BY id")) {
    if (user.expiry_date && !(*user.expiry_date > now)) continue;
    if (user.disabled_until && !(*user.disabled_until < now)) continue;
    if (!users::is_user_active(user)) continue;
    UserRecord record{user.username, user.enable_l2tp, user.l2tp_password.value_or("")};
    const std::string allowed = user.allowed_nodes.value_or("");
    if (allowed.empty()) continue;
    try {
      std::size_t at = 0;
      for (;;) {
        std::size_t comma = allowed.find(',', at);
        std::string piece = allowed.substr(at, comma == std::string::npos ? comma : comma - at);
        if (pytext::isdigit(piece)) {
          if (std::optional<int64_t> id = pytext::to_int(piece)) map[*id].push_back(record);
        }
        if (comma == std::string::npos) break;
        at = comma + 1;
      }
    } catch (const std::exception&) {
      // the rest of this user's pieces are dropped
    }
  }
  return map;
}

void run_steps(db::Database& db, httpclient::Client& agents) {
  agent_phase(db);
  db::UnitOfWork uow(db);
  protocol_phase(uow);
  services_phase();

  log_step("Phase 2.5: Injecting Users into Local System (Turbo Mode)...", 38);
  const ProgressLog progress = [](const std::string& message, double value) {
    log_step(message, value);
  };
  rebuild_local_chap_secrets(uow, progress);
  rebuild_local_ocpasswd(uow, progress);
  sync_local_wg1_peers(uow, progress);
  const std::vector<std::string> ocpasswd_lines = read_ocpasswd_lines();

  log_step("Phase 3: Preparing Node Data...", 45);
  std::vector<NodeRecord> nodes;
  for (const core::Node& node : online_nodes(uow)) {
    nodes.push_back({node.id, node.name, node.ip_address, node.ssh_password});
  }
  std::map<int64_t, std::vector<UserRecord>> users_of = node_users(uow);

  const std::size_t total = nodes.size();
  log_step("Phase 4: Syncing " + std::to_string(total) + " Nodes Sequentially...", 50);
  if (total == 0) log_step("No online nodes to sync.", 100);
  for (std::size_t index = 0; index < total; ++index) {
    const NodeRecord& node = nodes[index];
    static const std::vector<UserRecord> none;
    auto it = users_of.find(node.id);
    const double pct = 50.0 + 45.0 * static_cast<double>(index) / static_cast<double>(total);
    log_node_step("🔄 [" + std::to_string(index + 1) + "/" + std::to_string(total) +
                      "] Connecting to node: " + node.name + "...",
                  pct);
    auto [ok, message] =
        process_single_node_migration(uow, agents, node, L2TP_INSTALLER_PATH, CISCO_INSTALLER_PATH,
                                      it == users_of.end() ? none : it->second, ocpasswd_lines);
    log_step((ok ? "✅ " : "❌ ") + message);
    std::this_thread::sleep_for(
        std::chrono::milliseconds(static_cast<int64_t>(MIGRATION_NODE_PAUSE * 1000)));
  }
  log_step("✅ Migration Completed Successfully!", 100);
  std::lock_guard lock(status_mutex);
  status().completed = true;
  status().running = false;
}

}  // namespace

pyjson::Json migration_status_json() {
  std::lock_guard lock(status_mutex);
  const MigrationStatus& s = status();
  pyjson::Json logs = pyjson::Json::array();
  for (const std::string& line : s.logs) logs.push_back(line);
  return {{"running", s.running},           {"progress", s.progress},
          {"current_step", s.current_step}, {"logs", std::move(logs)},
          {"completed", s.completed},       {"error", s.error ? pyjson::Json(*s.error) : nullptr}};
}

bool start_cluster_migration(db::Database& db, httpclient::Client& agents) {
  {
    std::lock_guard lock(status_mutex);
    if (status().running) return false;
    status().running = true;
  }
  ++in_flight;
  std::thread([&db, &agents] {
    exec::run_guarded("Cluster migration", [&] { run_cluster_migration(db, agents); });
    --in_flight;
  }).detach();
  return true;
}

void run_cluster_migration(db::Database& db, httpclient::Client& agents) {
  {
    std::lock_guard lock(status_mutex);
    MigrationStatus& s = status();
    s.running = true;
    s.progress = 0;
    s.logs = {MIGRATION_START_LINE};
    s.completed = false;
    s.error.reset();
  }
  try {
    run_steps(db, agents);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    log_step("❌ CRITICAL ERROR: " + text);
    log::write_exception(log::Level::error, "Migration Failed: " + text, e);
    std::lock_guard lock(status_mutex);
    status().error = text;
    status().running = false;
  }
}

int cluster_migrations_in_flight() {
  return in_flight.load();
}

void reset_migration_status_for_tests() {
  std::lock_guard lock(status_mutex);
  status() = MigrationStatus{};
}

}  // namespace tarvo::cluster_migration
