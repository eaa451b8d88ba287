#include "router/relays/deploy.hpp"

#include <optional>

#include "base/line_field.hpp"
#include "router/constants.hpp"
#include "router/relays/apply.hpp"
#include "router/relays/haproxy_config.hpp"
#include "router/relays/password.hpp"
#include "router/sources.hpp"
#include "subscription/server_host.hpp"

namespace tarvo::router {
namespace {

// The decrypted password of `relay`, or nothing with `failure` set to the result to answer.
std::optional<std::string> ssh_password(const std::string& secret_key,
                                        const core::RoutingRelay& relay,
                                        nodes::SshResult& failure) {
  auto [password, err] = routing_relay_safe_decrypt_password(secret_key, relay);
  if (!password) failure = nodes::SshResult{.success = false, .output = "", .error = *err};
  return password;
}

}  // namespace

const char* const ROUTING_RELAY_SIDE_UNIT =
    "[Unit]\n"
    "Description=TarvoPanel relay forward\n"
    "After=network.target\n"
    "\n"
    "[Service]\n"
    "ExecStartPre=/usr/sbin/haproxy -c -f /etc/tarvo-relay/haproxy.cfg\n"
    "ExecStart=/usr/sbin/haproxy -Ws -f /etc/tarvo-relay/haproxy.cfg -p "
    "/run/tarvo-relay-haproxy.pid\n"
    "ExecReload=/bin/kill -USR2 $MAINPID\n"
    "KillMode=mixed\n"
    "Restart=always\n"
    "\n"
    "[Install]\n"
    "WantedBy=multi-user.target\n";

std::string routing_relay_side_config_text(db::Database& db, const core::RoutingRelay& relay) {
  const std::string panel_host =
      subscription::get_current_server_ip(router_sources().server_ip_probe_address);
  db::UnitOfWork uow(db);
  return routing_relay_side_haproxy_config(uow, relay, panel_host);
}

std::string routing_relay_config_heredoc(const std::string& config_text) {
  return std::string("cat > ") + ROUTING_RELAY_HAPROXY_CONFIG_PATH + " << 'TARVORELAYEOF'\n" +
         config_text + "\nTARVORELAYEOF\n";
}

std::string routing_relay_unit_heredoc() {
  return std::string("cat > ") + ROUTING_RELAY_HAPROXY_UNIT_PATH + " << 'TARVOUNITEOF'\n" +
         ROUTING_RELAY_SIDE_UNIT + "TARVOUNITEOF\n";
}

nodes::SshResult routing_relay_run_ssh(const core::RoutingRelay& relay, const std::string& password,
                                       const std::string& command, double timeout) {
  return nodes::run_ssh_direct(relay.host, password, command, timeout, relay.ssh_port,
                               relay.ssh_user);
}

nodes::SshResult routing_relay_deploy_to_relay(db::Database& db, const std::string& secret_key,
                                               const core::RoutingRelay& relay) {
  nodes::SshResult failure;
  std::optional<std::string> password = ssh_password(secret_key, relay, failure);
  if (!password) return failure;
  const std::string config = ROUTING_RELAY_HAPROXY_CONFIG_PATH;
  const std::string service = ROUTING_RELAY_HAPROXY_SERVICE;
  std::string config_text;
  try {
    config_text = routing_relay_side_config_text(db, relay);
  } catch (const line_text::FieldRefused& e) {
    failure.error = e.what();
    return failure;
  }
  const std::string script =
      "set -e; which haproxy >/dev/null 2>&1 || (apt-get update -y && apt-get install -y "
      "haproxy); mkdir -p " +
      std::string(ROUTING_RELAY_HAPROXY_CONFIG_DIR) + "; " +
      routing_relay_config_heredoc(config_text) + "haproxy -c -f " + config + "; " +
      routing_relay_unit_heredoc() + "systemctl daemon-reload; systemctl enable " + service +
      "; systemctl restart " + service + "; systemctl is-active " + service;
  return routing_relay_run_ssh(relay, *password, script, ROUTING_RELAY_DEPLOY_TIMEOUT);
}

nodes::SshResult routing_relay_test_ssh(const std::string& secret_key,
                                        const core::RoutingRelay& relay) {
  nodes::SshResult failure;
  std::optional<std::string> password = ssh_password(secret_key, relay, failure);
  if (!password) return failure;
  return routing_relay_run_ssh(relay, *password, "echo ok", ROUTING_RELAY_SSH_TEST_TIMEOUT);
}

}  // namespace tarvo::router
