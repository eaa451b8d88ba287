#include "protocols/l2tp_cisco/ipsec_psk.hpp"

#include <atomic>
#include <exception>
#include <functional>
#include <stdexcept>
#include <thread>
#include <utility>
#include <vector>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/model/servers.hpp"
#include "core/settings_upkeep.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::l2tp_cisco {
namespace {

std::atomic<int> g_rollouts{0};

constexpr std::string_view kInstallerKey = "IPSEC_PSK=";

void restart(const char* unit) {
  proc::Result r = proc::run({"systemctl", "restart", unit}, {.timeout = IPSEC_RESTART_TIMEOUT});
  if (!r.started) throw std::runtime_error(r.error);
}

// The key goes on a line of ipsec.secrets and of the installer: one that would break it is
// refused before anything is written.
void require_one_line(std::string_view key, std::string_view writing) {
  line_text::require_on_line("the main server", "the IPsec PSK", key, writing);
}

std::string installer_with_key(std::string_view text, std::string_view key) {
  require_one_line(key, line_text::REMOTE_COMMAND);
  std::string out;
  out.reserve(text.size() + key.size());
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::size_t next = end == std::string_view::npos ? text.size() : end + 1;
    std::string_view line = text.substr(start, next - start);
    if (line.starts_with(kInstallerKey)) {
      out += std::string(kInstallerKey) + "\"" + std::string(key) + "\"";
      if (end != std::string_view::npos) out += '\n';
    } else {
      out += line;
    }
    start = next;
  }
  return out;
}

// One node's step in a unit of work of its own; false when the node is gone or failed.
bool set_psk_on_node(db::Database& db, int64_t node_id, const std::string& line) {
  std::optional<core::Node> node;
  {
    db::UnitOfWork uow(db);
    node = core::nodes().get(uow, node_id);
  }
  if (!node) return false;
  nodes::SshResult result = nodes::run_ssh_ending_sessions(
      *node, NODE_PSK_COMMAND, NODE_PSK_TIMEOUT, "the restart of the IPsec services", "", line);
  if (!result.success) {
    log::warning("IPsec PSK update failed on node {}: {}", log::shown(node->name), result.error);
  }
  return result.success;
}

}  // namespace

bool valid_ipsec_psk(std::string_view key) {
  static const regex::Regex allowed(R"([A-Za-z0-9!@#%^&*()\-_=+.,]{1,128})");
  return allowed.fullmatch(key).has_value();
}

std::string ipsec_secrets_line(std::string_view key) {
  require_one_line(key, line_text::CREDENTIAL_FILE);
  return ": PSK \"" + std::string(key) + "\"\n";
}

std::optional<std::string> ipsec_secrets_psk() {
  std::optional<std::string> text = files::read(IPSEC_SECRETS);
  if (!text) return std::nullopt;
  if (!pytext::is_utf8(*text)) throw std::runtime_error("the file is not UTF-8 text");
  static const regex::Regex psk_line(": PSK \"(.*)\"");
  std::optional<regex::Match> found = psk_line.search(*text);
  if (!found) return std::nullopt;
  return std::string(found->group(1));
}

std::string current_ipsec_psk(const std::function<void(const std::exception&)>& on_error) {
  std::string key = core::get_default_l2tp_psk();
  try {
    if (std::optional<std::string> found = ipsec_secrets_psk()) key = *found;
  } catch (const std::exception& e) {
    if (on_error) on_error(e);
  }
  return key;
}

void write_ipsec_secrets(std::string_view key) {
  files::replace(IPSEC_SECRETS, ipsec_secrets_line(key), 0600);
}

void restart_ipsec_services() {
  nodes::read_before_sessions_end("the restart of the IPsec services");
  restart("strongswan-starter");
  restart("xl2tpd");
}

bool set_installer_psk(std::string_view key) {
  std::optional<std::string> text = files::read(L2TP_INSTALLER);
  if (!text) return false;
  files::replace(L2TP_INSTALLER, installer_with_key(*text, key));
  return true;
}

int set_psk_on_online_nodes(db::Database& db, const std::string& key) {
  std::vector<int64_t> ids;
  {
    db::UnitOfWork uow(db);
    for (const core::Node& node : core::nodes().select(uow, "WHERE status = :s ORDER BY id",
                                                       {{"s", std::string("online")}})) {
      ids.push_back(node.id);
    }
  }
  const std::string line = ipsec_secrets_line(key);
  std::vector<std::function<bool()>> steps;
  for (int64_t id : ids) {
    steps.emplace_back([&db, id, &line] { return set_psk_on_node(db, id, line); });
  }
  int taken = 0;
  for (const auto& result : exec::run_bounded_values<bool>(NODE_PSK_POOL, std::move(steps))) {
    if (result.outcome == exec::Outcome::failed) {
      log::error("IPsec PSK update failed on a node: {}", result.error);
    }
    if (result.value.value_or(false)) ++taken;
  }
  return taken;
}

int apply_ipsec_psk(db::Database& db, const std::string& key) {
  write_ipsec_secrets(key);
  restart_ipsec_services();
  try {
    set_installer_psk(key);
  } catch (const std::exception& e) {
    log::error("Error updating the IPsec key of {}: {}", L2TP_INSTALLER, e.what());
  }
  return set_psk_on_online_nodes(db, key);
}

void start_ipsec_psk_rollout(db::Database& db, std::string key) {
  ++g_rollouts;
  try {
    std::thread([&db, key = std::move(key)] {
      exec::run_guarded("IPsec PSK update", [&] {
        try {
          apply_ipsec_psk(db, key);
          log::info("IPsec PSK update finished for all nodes.");
        } catch (const std::exception& e) {
          log::error("BG Error updating IPsec PSK: {}", e.what());
        }
      });
      --g_rollouts;
    }).detach();
  } catch (...) {
    --g_rollouts;
    throw;
  }
}

int ipsec_psk_rollouts_in_flight() {
  return g_rollouts.load();
}

}  // namespace tarvo::l2tp_cisco
