#include "protocols/openvpn/status_service_setup.hpp"

#include <exception>
#include <string>

#include "base/log.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::openvpn {

bool setup_openvpn_status_service_on_node(const core::Node& node) {
  try {
    for (const std::string& command : {std::string("systemctl daemon-reload"),
                                       std::string("systemctl enable ") + NODE_AGENT_UNIT,
                                       std::string("systemctl restart ") + NODE_AGENT_UNIT}) {
      nodes::SshResult r = nodes::run_ssh_command(node, command, NODE_AGENT_SETUP_TIMEOUT);
      if (!r.success) {
        log::error("Agent setup on node {} failed at '{}': {}", node.name, command, r.error);
        return false;
      }
    }
    return true;
  } catch (const std::exception& e) {
    log::error("Agent setup on node {} failed: {}", node.name, e.what());
    return false;
  }
}

}  // namespace tarvo::openvpn
