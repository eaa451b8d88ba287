#include "protocols/wireguard/instances/node_provision.hpp"

#include <stdexcept>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "nodes/wg/identity_assign.hpp"
#include "nodes/wg/identity_registry.hpp"
#include "nodes/wg/remote_keys.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/push.hpp"

namespace tarvo::wireguard {
namespace {

bool success_of(const pyjson::Json& result) {
  auto it = result.find("success");
  return it != result.end() && pytext::truthy(*it);
}

}  // namespace

bool provision_wg_instance_on_node(db::Database& db, httpclient::Client& client,
                                   const core::WireGuardInstance& instance,
                                   const core::Node& node) {
  const std::string& name = instance.name;
  try {
    if (!wg_instance_name_ok(name) || !wg_subnet_ok(instance.subnet) ||
        !wg_port_ok(instance.port)) {
      log::error(
          "provision_wg_instance_on_node: refusing {} for node {}: the name, subnet {} or port {} "
          "is not valid",
          pytext::repr_str(name), log::shown(node.name), pytext::repr_str(instance.subnet),
          instance.port);
      return false;
    }
    std::optional<core::WgServerIdentity> identity;
    bool seeded = false;
    try {
      identity = nodes::wg_node_identity_assign(db, node, name);
      if (identity) seeded = nodes::wg_node_identity_apply(node, *identity);
    } catch (const std::exception& e) {
      log::error("[WG-Identity] could not prepare the {} key on node {}: {}", log::shown(name),
                 log::shown(node.name), e.what());
      seeded = false;
    }
    std::string address = nodes::get_node_agent_ip(node);
    if (address.empty()) {
      log::error("provision_wg_instance_on_node: no agent IP for node {}", log::shown(node.name));
      return false;
    }
    // The agent restarts an instance whose interface settings changed: its peers' counters are
    // read first.
    nodes::read_before_sessions_end("the provisioning of " + name + " on node " + node.name);
    pyjson::Json command = {{"command", "wg_instance_provision"},
                            {"instance", name},
                            {"port", instance.port},
                            {"subnet", instance.subnet}};
    WgAgentReply reply = wg_post_agent_command(
        client, address, command, std::chrono::seconds(WG_INSTANCE_NODE_PROVISION_TIMEOUT));
    if (reply.status == 0) throw std::runtime_error(reply.error);
    if (reply.status != 200) {
      log::error("provision_wg_instance_on_node: agent HTTP {} for {}/{}", reply.status,
                 log::shown(name), log::shown(node.name));
      return false;
    }
    if (!reply.body) throw std::runtime_error(reply.error);
    std::optional<pyjson::Json> first = reply.first_result();
    if (!first) return false;
    bool ok = success_of(*first);
    if (!ok) {
      auto message = first->find("message");
      log::error("provision_wg_instance_on_node: agent reported failure for {}/{}: {}",
                 log::shown(name), log::shown(node.name),
                 message == first->end() ? "None" : pytext::str(*message));
    }
    if (ok && identity && seeded) nodes::wg_node_identity_mark_applied(db, *identity);
    return ok;
  } catch (const std::exception& e) {
    log::error("provision_wg_instance_on_node failed for {}/{}: {}", log::shown(name),
               log::shown(node.name), e.what());
    return false;
  }
}

bool remove_wg_instance_on_node(httpclient::Client& client, const core::WireGuardInstance& instance,
                                const core::Node& node) {
  const std::string& name = instance.name;
  try {
    std::string address = nodes::get_node_agent_ip(node);
    if (address.empty()) {
      log::error("remove_wg_instance_on_node: no agent IP for node {}", log::shown(node.name));
      return false;
    }
    nodes::read_before_sessions_end("the removal of " + name + " on node " + node.name);
    pyjson::Json command = {{"command", "wg_instance_remove"}, {"instance", name}};
    WgAgentReply reply = wg_post_agent_command(
        client, address, command, std::chrono::seconds(WG_INSTANCE_NODE_REMOVE_TIMEOUT));
    if (reply.status == 0) throw std::runtime_error(reply.error);
    if (reply.status != 200) {
      log::error("remove_wg_instance_on_node: agent HTTP {} for {}/{}", reply.status,
                 log::shown(name), log::shown(node.name));
      return false;
    }
    if (!reply.body) throw std::runtime_error(reply.error);
    std::optional<pyjson::Json> first = reply.first_result();
    return first && success_of(*first);
  } catch (const std::exception& e) {
    log::error("remove_wg_instance_on_node failed for {}/{}: {}", log::shown(name),
               log::shown(node.name), e.what());
    return false;
  }
}

}  // namespace tarvo::wireguard
