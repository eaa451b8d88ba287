#include "web/settings/port_forwards.hpp"

#include <cstdlib>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/panel_unit.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "nodes/ssh.hpp"
#include "router/apply.hpp"
#include "web/settings/firewall_port_rules.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

bool is_main_subscription_port(int64_t port) {
  const Json settings = core::load_settings();
  auto it = settings.find("subscription_port");
  if (it == settings.end() || !pytext::truthy(*it)) return false;
  return pytext::int_of(*it) == port;
}

std::optional<std::string> sub_admin_holding(db::Database& db, const char* column, int64_t port,
                                             std::optional<int64_t> ignore_sub_admin_id) {
  db::UnitOfWork uow(db);
  db::Params params{{"p", port}};
  std::string tail = std::string("WHERE ") + column + " = :p";
  if (ignore_sub_admin_id) {
    tail += " AND id != :ignore";
    params.emplace_back("ignore", *ignore_sub_admin_id);
  }
  auto row = core::sub_admins().first(uow, tail + " ORDER BY id", params);
  if (!row) return std::nullopt;
  return row->username;
}

std::string why_taken(db::Database& db, const Json& value,
                      std::optional<int64_t> ignore_sub_admin_id) {
  const int64_t port = port_number(value);
  const std::string text = std::to_string(port);
  if (port < 1 || port > 65535) return "Validation error: Port must be between 1 and 65535.";
  if (port == 22 || port == 53 || port == 1194 || is_protected_port(db, port))
    return "Port " + text + " is reserved system port.";
  if (port == main_panel_port()) return "This port is currently used as Main Panel Port.";
  if (is_main_subscription_port(port))
    return "This port is currently used as Main Subscription Port.";
  if (auto name = sub_admin_holding(db, "panel_port", port, ignore_sub_admin_id))
    return "Port " + text + " is already taken by sub-admin '" + *name + "' (Panel).";
  if (auto name = sub_admin_holding(db, "subscription_port", port, ignore_sub_admin_id))
    return "Port " + text + " is already taken by sub-admin '" + *name + "' (Sub).";
  return "";
}

void run_rule(const std::vector<std::string>& argv) {
  proc::Result result = proc::run(argv, {.timeout = FIREWALL_COMMAND_TIMEOUT});
  if (!result.ok())
    throw std::runtime_error(nodes::command_failure_text(argv, result, FIREWALL_COMMAND_TIMEOUT));
}

// The three rules that carry TCP to `source` onto `target`: both nat redirects appended, the
// accept rule put ahead of every other INPUT rule. A failing rule ends the steps (throws).
void add_redirect(const std::string& source, const std::string& target) {
  const std::vector<std::string> match = {"-p", "tcp", "--dport", source};
  const std::vector<std::string> redirect = {"-j", "REDIRECT", "--to-port", target};
  std::vector<std::string> prerouting = {"iptables", "-t", "nat", "-A", "PREROUTING"};
  prerouting.insert(prerouting.end(), match.begin(), match.end());
  prerouting.insert(prerouting.end(), redirect.begin(), redirect.end());
  std::vector<std::string> output = {"iptables", "-t", "nat", "-A", "OUTPUT", "-o", "lo"};
  output.insert(output.end(), match.begin(), match.end());
  output.insert(output.end(), redirect.begin(), redirect.end());
  std::vector<std::string> input = {"iptables", "-I", "INPUT"};
  input.insert(input.end(), match.begin(), match.end());
  input.insert(input.end(), {"-j", "ACCEPT"});
  run_rule(prerouting);
  run_rule(output);
  run_rule(input);
}

// `netfilter-persistent save`, its exit status not looked at; one that cannot run throws.
void save_rules() {
  const std::vector<std::string> argv = {"netfilter-persistent", "save"};
  proc::Result result = proc::run(argv, {.timeout = FIREWALL_COMMAND_TIMEOUT});
  if (!result.started || result.timed_out)
    throw std::runtime_error(nodes::command_failure_text(argv, result, FIREWALL_COMMAND_TIMEOUT));
}

}  // namespace

int64_t port_number(const Json& port) {
  if (std::optional<int64_t> number = pytext::int_of(port)) return *number;
  if (port.is_string())
    throw std::invalid_argument("invalid literal for int() with base 10: " + pytext::repr(port));
  throw std::invalid_argument(
      std::string("int() argument must be a string, a bytes-like object or a real number, not '") +
      pytext::type_name(port) + "'");
}

int64_t main_panel_port() {
  const char* env = std::getenv("PANEL_PORT");
  if (env && *env) {
    if (std::optional<int64_t> port = pytext::to_int(env)) return *port;
    throw std::invalid_argument("invalid literal for int() with base 10: " + pytext::repr_str(env));
  }
  return core::effective_panel_port();
}

std::pair<bool, std::optional<std::string>> is_port_available(
    db::Database& db, const Json& port, std::optional<int64_t> ignore_sub_admin_id) {
  try {
    std::string why = why_taken(db, port, ignore_sub_admin_id);
    if (why.empty()) return {true, std::nullopt};
    return {false, why};
  } catch (const std::exception& e) {
    return {false, std::string("Validation error: ") + db::shown_error_text(e)};
  }
}

void manage_single_port_forward(db::Database& db, std::string_view action,
                                const std::string& source_port, const std::string& target_port) {
  if (!pytext::is_ascii_digits(source_port)) return;
  std::lock_guard lock(firewall_change_mutex());
  try {
    aggressive_clear_port_rules(db, source_port);
    if (action == "add" && source_port != target_port) {
      add_redirect(source_port, target_port);
      log::console("Iptables: Added redirect " + log::shown(source_port) + " -> " +
                   log::shown(target_port) + " (Input/Output/Prerouting)");
    } else if (action != "add") {
      log::console("Iptables: Removed rules for " + log::shown(source_port));
    }
    save_rules();
  } catch (const std::exception& e) {
    log::console(std::string("Error managing single iptables rule: ") + e.what());
  }
}

bool manage_subscription_port_forwarding(db::Database& db, const std::string& new_sub_port,
                                         int64_t panel_port) {
  std::lock_guard lock(firewall_change_mutex());
  proc::run({"apt-get", "install", "-y", "iptables-persistent", "netfilter-persistent"},
            {.timeout = PACKAGE_INSTALL_TIMEOUT});
  try {
    aggressive_clear_port_rules(db, new_sub_port);
    if (!new_sub_port.empty() && new_sub_port != std::to_string(panel_port)) {
      add_redirect(new_sub_port, std::to_string(panel_port));
      proc::run({"ufw", "allow", new_sub_port + "/tcp"}, {.timeout = FIREWALL_COMMAND_TIMEOUT});
    }
    save_rules();
    return true;
  } catch (const std::exception& e) {
    log::console(std::string("Error managing iptables: ") + e.what());
    return false;
  }
}

void forward_new_sub_admin_ports(db::Database& db, std::optional<int64_t> sub_port,
                                 std::optional<int64_t> panel_port) {
  try {
    const std::string target = std::to_string(core::effective_panel_port());
    if (sub_port) manage_single_port_forward(db, "add", std::to_string(*sub_port), target);
    if (panel_port) manage_single_port_forward(db, "add", std::to_string(*panel_port), target);
    if (sub_port || panel_port) router::routing_apply_and_reload(db);
  } catch (const std::exception& e) {
    log::error("API: Failed to set iptables for new sub-admin: {}", e.what());
  }
}

void move_sub_admin_port_forwards(db::Database& db, const OwnPortMove& subscription,
                                  const OwnPortMove& panel) {
  const std::string target = std::to_string(core::effective_panel_port());
  auto set = [](const std::optional<int64_t>& port) { return port && *port != 0; };
  const OwnPortMove* moved[2] = {};
  size_t count = 0;
  for (const OwnPortMove* move : {&subscription, &panel})
    if (move->old_port != move->new_port) moved[count++] = move;
  for (size_t i = 0; i < count; ++i)
    if (set(moved[i]->old_port))
      manage_single_port_forward(db, "delete", std::to_string(*moved[i]->old_port), target);
  for (size_t i = 0; i < count; ++i)
    if (set(moved[i]->new_port))
      manage_single_port_forward(db, "add", std::to_string(*moved[i]->new_port), target);
  if (count) router::routing_apply_and_reload(db);
}

}  // namespace tarvo::web
