#include "provisioning/provision_task.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <utility>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/live_rooms.hpp"
#include "core/model/users.hpp"
#include "core/settings.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/allowed_nodes.hpp"
#include "nodes/cooldown.hpp"
#include "nodes/lifecycle.hpp"
#include "nodes/ssh.hpp"
#include "nodes/status_cache.hpp"
#include "nodes/status_check.hpp"
#include "nodes/sub_admin_grants.hpp"
#include "nodes/wg/agent_keys.hpp"
#include "nodes/wg/identity_assign.hpp"
#include "protocols/l2tp_cisco/ipsec_psk.hpp"
#include "protocols/openvpn/status_service_setup.hpp"
#include "protocols/wireguard/wg1/install.hpp"
#include "protocols/wireguard/wg1/peer_push.hpp"
#include "provisioning/config_copy.hpp"
#include "provisioning/node_checks.hpp"

namespace tarvo::provision {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;

constexpr const char* kWg0Cleanup =
    "systemctl stop wg-quick@wg0 || true; systemctl disable wg-quick@wg0 || true; rm -f "
    "/etc/wireguard/wg0.conf || true";
constexpr int64_t kCiscoDefaultPort = 4443;
constexpr const char* kL2tpInstall =
    "chmod +x /root/install_l2tp.sh && IFS= read -r IPSEC_PSK && export IPSEC_PSK && "
    "bash /root/install_l2tp.sh";

std::atomic<int> g_in_flight{0};

bool exists_real(const std::string& real_path) {
  std::error_code ec;
  return fs::exists(real_path, ec);
}

// The installer of a stage: the main server's /root/<name>, else (when `beside_program`) the
// copy beside the panel's program; nothing when neither exists.
std::optional<std::string> installer_source(const std::string& name, bool beside_program) {
  std::string in_root = paths::real("/root/" + name);
  if (exists_real(in_root)) return in_root;
  if (beside_program) {
    std::string beside = paths::program_dir() + "/" + name;
    if (exists_real(beside)) return beside;
  }
  return std::nullopt;
}

int64_t setting_int(const Json& settings, const char* key, int64_t fallback) {
  auto it = settings.find(key);
  if (it == settings.end()) return fallback;
  std::optional<int64_t> value = pytext::int_of(*it);
  if (!value) throw std::invalid_argument(std::string(key) + " is not a whole number");
  return *value;
}

class Run {
 public:
  Run(const ProvisionServices& services, core::Node node, bool sync_users)
      : s_(services), node_(std::move(node)), sync_users_(sync_users) {}

  void run() {
    try {
      log::info("Provisioning Started for {}", log::shown(node_.name));
      // A stored address that ssh would read as an option never reaches a command line.
      nodes::check_ssh_target(node_.ip_address, "root");
      ssh(kWg0Cleanup);
      stage("installing");
      provision_repair_node_packages(node_);
      install_openvpn();
      install_l2tp();
      install_cisco();
      install_wg1();
      install_singbox();
      stage("installing_agent");
      // The node's own secret, kept with the node before the agent that checks it starts.
      nodes::ensure_agent_secret(s_.db, node_);
      openvpn::setup_openvpn_status_service_on_node(node_);
      stage("copying");
      copy_openvpn_tree(node_);
      copy_wireguard_files(node_, wg1_port_);
      nodes::wg_node_identity_setup(s_.db, node_, "wg1", nodes::WG_IDENTITY_SETUP_ATTEMPTS,
                                    s_.sleep);
      configure();
      if (sync_users_) sync_users();
      grant_sub_admins();
      provision_verify_node_services(node_);
      finish();
    } catch (const std::exception& e) {
      fail(e.what());
    }
  }

 private:
  nodes::SshResult ssh(const std::string& command, double timeout = 30) {
    return nodes::run_ssh_direct(node_.ip_address, node_.ssh_password, command, timeout);
  }

  // Copies a local file to the node; a failed copy fails the task.
  void copy_or_throw(const std::string& source, const std::string& target, double timeout) {
    copy_to_node(node_, source, target, timeout);
  }

  void commit_node(const core::Node& before) {
    db::UnitOfWork uow(s_.db);
    core::nodes().update_changed(uow, node_, before);
    uow.commit();
  }

  // The stage rule: the status committed at once, then announced, then the stage's work.
  void stage(const char* status) {
    core::Node before = node_;
    node_.status = status;
    commit_node(before);
    emit_update();
  }

  void emit_update() noexcept {
    try {
      if (!s_.live) return;
      s_.live->emit("node_update", nodes::node_update_payload(node_),
                    std::string(core::ADMIN_NOTIFICATION_ROOM));
    } catch (...) {
      // an event never stops a stage
    }
  }

  void fail(const std::string& error) noexcept {
    try {
      // Nothing uncommitted is pending: every write above commits in its own unit of work.
      core::Node before = node_;
      node_.status = "error";
      commit_node(before);
      emit_update();
    } catch (...) {
      // the failure line below is still written
    }
    try {
      log::error("Provisioning FAILED: {}", error);
    } catch (...) {
    }
  }

  void install_openvpn() { run_openvpn_installer(node_, s_.installer, pause()); }

  void install_l2tp() {
    stage("installing_l2tp");
    std::string source = paths::real("/root/install_l2tp.sh");
    if (!exists_real(source)) return;
    copy_or_throw(source, "/root/install_l2tp.sh", INSTALLER_COPY_TIMEOUT);
    // The cluster's key reaches the installer's IPSEC_PSK on standard input, never on a
    // command line; an empty line leaves the installer to its own key.
    nodes::run_ssh_direct_input(node_.ip_address, node_.ssh_password, kL2tpInstall,
                                cluster_ipsec_psk() + "\n", INSTALLER_RUN_TIMEOUT);
  }

  // The key users are shown; "" (the node makes its own) when there is none the installer takes.
  std::string cluster_ipsec_psk() {
    std::string key;
    try {
      key = l2tp_cisco::current_ipsec_psk(
          [](const std::exception& e) { log::error("Error reading ipsec.secrets: {}", e.what()); });
    } catch (const std::exception& e) {
      log::error("No L2TP/IPsec key for node {}: {}", log::shown(node_.name), e.what());
      return "";
    }
    if (l2tp_cisco::valid_ipsec_psk(key)) return key;
    log::warning(
        "The L2TP/IPsec key holds characters the installer refuses; node {} makes its own.",
        log::shown(node_.name));
    return "";
  }

  void install_cisco() {
    stage("installing_cisco");
    Json settings = core::load_settings();
    int64_t port = node_.cisco_port && *node_.cisco_port != 0
                       ? *node_.cisco_port
                       : setting_int(settings, "cisco_default_port", kCiscoDefaultPort);
    std::string source = paths::real("/root/install_cisco.sh");
    if (!exists_real(source)) return;
    copy_or_throw(source, "/root/install_cisco.sh", INSTALLER_COPY_TIMEOUT);
    nodes::SshResult installed = ssh(
        "chmod +x /root/install_cisco.sh && bash /root/install_cisco.sh " + std::to_string(port),
        INSTALLER_RUN_TIMEOUT);
    if (!installed.success) return;
    std::optional<std::string> users = files::read("/etc/ocserv/ocpasswd");
    if (!users) return;
    // The user file travels on standard input, never on a command line.
    nodes::run_ssh_direct_input(node_.ip_address, node_.ssh_password,
                                "umask 077; cat > /etc/ocserv/ocpasswd", *users);
  }

  void install_wg1() {
    stage("installing_wg1");
    nodes::wg_node_identity_preseed(s_.db, node_, "wg1");
    Json settings = core::load_settings();
    wg1_port_ = node_.wg1_port && *node_.wg1_port != 0
                    ? *node_.wg1_port
                    : setting_int(settings, "wg1_default_port", wireguard::WG1_DEFAULT_PORT);
    if (auto source = installer_source("install_wireguard.sh", true)) {
      try {
        copy_or_throw(*source, "/root/install_wireguard.sh", INSTALLER_COPY_TIMEOUT);
        ssh("chmod +x /root/install_wireguard.sh && WG1_PORT=" + std::to_string(wg1_port_) +
                " WG_IFACE=wg1 bash /root/install_wireguard.sh",
            INSTALLER_RUN_TIMEOUT);
      } catch (const std::exception& e) {
        log::error("WG1 install on node failed: {}", e.what());
      }
    } else {
      log::warning("Local install_wireguard.sh not found; skipping wg1 install on node.");
    }
    nodes::wg_node_identity_setup(s_.db, node_, "wg1", nodes::WG_IDENTITY_SETUP_ATTEMPTS, s_.sleep);
  }

  void install_singbox() {
    stage("installing_singbox");
    if (auto source = installer_source("install_singbox.sh", true)) {
      try {
        copy_or_throw(*source, "/root/install_singbox.sh", INSTALLER_COPY_TIMEOUT);
        ssh("chmod +x /root/install_singbox.sh && bash /root/install_singbox.sh",
            INSTALLER_RUN_TIMEOUT);
      } catch (const std::exception& e) {
        log::error("sing-box install on node failed: {}", e.what());
      }
    } else {
      log::warning("Local install_singbox.sh not found; skipping sing-box install on node.");
    }
  }

  void configure() {
    stage("configuring");
    for (const std::string& command : node_openvpn_config_commands(node_)) ssh(command);
    if (s_.restart_openvpn_services) s_.restart_openvpn_services(node_);
    if (exists_real(paths::real("/etc/ppp/chap-secrets"))) {
      std::optional<std::string> secrets = files::read("/etc/ppp/chap-secrets");
      if (!secrets) throw std::runtime_error("cannot read /etc/ppp/chap-secrets");
      // The same bytes as an echo of the text (its line feed added), on standard input.
      nodes::run_ssh_direct_input(node_.ip_address, node_.ssh_password,
                                  "umask 077; cat > /etc/ppp/chap-secrets", *secrets + "\n");
    }
  }

  void sync_users() {
    nodes::update_users_for_new_node(s_.db, node_.id);
    try {
      std::optional<core::Node> fresh;
      {
        db::UnitOfWork uow(s_.db);
        fresh = core::nodes().get(uow, node_.id);
      }
      if (fresh) wireguard::sync_all_wg1_peers_to_node(s_.node_session, &*fresh);
    } catch (const std::exception& e) {
      log::error("WG1 sync-all on new node failed: {}", e.what());
    }
  }

  // The node's server key for every sub-admin that lacks it (committed with the key refresh
  // below), then the node's wg1 public key learnt anew.
  void grant_sub_admins() {
    const std::string key = "node_config_" + std::to_string(node_.id);
    db::UnitOfWork uow(s_.db);
    const int granted = nodes::grant_server_key_to_sub_admins(
        uow, key, {.on_error = [](const core::SubAdmin& sub_admin, const std::exception& e) {
          log::error("Error updating sub-admin {} access: {}", log::shown(sub_admin.username),
                     e.what());
        }});
    if (granted > 0) {
      log::info("Granted access to node {} for {} sub-admins.", log::shown(node_.name), granted);
    }
    try {
      core::Node before = node_;
      node_.wg1_public_key.reset();
      core::nodes().update_changed(uow, node_, before);
      uow.commit();
      nodes::ensure_node_wg1_public_key(s_.db, node_);
    } catch (const std::exception& e) {
      log::error("Failed to refresh wg1 public key for node {}: {}", node_.id, e.what());
    }
  }

  // The last step asks the agent itself: "online" once it answers, else "offline" with the
  // reason in the node's status record and the log (until a health check finds it answering).
  void finish() {
    std::optional<std::string> silent = agent_silence();
    core::Node before = node_;
    node_.status = silent ? "offline" : "online";
    node_.last_checked = timeutil::now_local();
    if (silent) {
      log::error("[Provision] {}: set up, but its node agent does not answer: {}",
                 log::shown(node_.name), *silent);
      const std::string checked = timeutil::isoformat(*node_.last_checked);
      nodes::update_node_status(node_.id, [&](Json& record) {
        Json previous = record;
        record = Json::object();
        record["status"] = "offline";
        record["last_checked"] = checked;
        auto last = previous.find("last_success");
        record["last_success"] = last != previous.end() ? *last : Json();
        record["retry_count"] = nodes::retry_count_of(previous);
        record["error"] = "node agent does not answer: " + *silent;
        return 0;
      });
    }
    commit_node(before);
    emit_update();
  }

  // Nothing once the agent answers its status through the node transport; else why it did not
  // at the last of AGENT_ANSWER_ATTEMPTS tries, AGENT_ANSWER_PAUSE seconds apart (the agent's
  // unit starts it again 3 s after a failed start).
  std::optional<std::string> agent_silence() {
    // A wait for an agent that is starting: every try goes out, past the failure cool-down that
    // the first ones start.
    nodes::AgentProbe until_it_answers;
    std::optional<std::string> silent;
    for (int attempt = 1; attempt <= AGENT_ANSWER_ATTEMPTS; ++attempt) {
      silent = nodes::agent_unanswered(s_.node_session, nodes::get_node_agent_ip(node_));
      if (!silent) return silent;
      if (attempt < AGENT_ANSWER_ATTEMPTS) pause()(AGENT_ANSWER_PAUSE);
    }
    return silent;
  }

  Sleeper pause() const {
    if (s_.sleep) return s_.sleep;
    return
        [](double seconds) { std::this_thread::sleep_for(std::chrono::duration<double>(seconds)); };
  }

  const ProvisionServices& s_;
  core::Node node_;
  bool sync_users_;
  int64_t wg1_port_ = wireguard::WG1_DEFAULT_PORT;
};

}  // namespace

void provision_new_node_task(const ProvisionServices& services, int64_t node_id, bool sync_users,
                             const std::string& /*main_server_endpoint*/) {
  std::optional<core::Node> node;
  try {
    db::UnitOfWork uow(services.db);
    node = core::nodes().get(uow, node_id);
  } catch (const std::exception& e) {
    log::error("Provisioning FAILED: {}", e.what());
    return;
  }
  if (!node) return;
  Run(services, std::move(*node), sync_users).run();
}

void start_provision_new_node(ProvisionServices services, int64_t node_id, bool sync_users,
                              std::string main_server_endpoint) {
  try {
    exec::run_detached(g_in_flight, [services = std::move(services), node_id, sync_users,
                                     endpoint = std::move(main_server_endpoint)] {
      provision_new_node_task(services, node_id, sync_users, endpoint);
    });
  } catch (const std::exception& e) {
    log::error("Provisioning FAILED: cannot start the task for node {}: {}", node_id, e.what());
  }
}

int provisions_in_flight() {
  return g_in_flight.load();
}

}  // namespace tarvo::provision
