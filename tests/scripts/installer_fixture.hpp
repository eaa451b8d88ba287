#pragma once
// The node installers of scripts/ on a throw-away node host: copied there with the panel's scp
// runner and run over SSH as root, as new-node provisioning runs them. The files they leave are
// read from the node's overlay; apt-get, dpkg and systemctl are the node's recording stand-ins,
// while openssl, easy-rsa, openvpn, ocserv, wg and sysctl (in the node's own network namespace)
// are real.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "nodes/ssh.hpp"
#include "support/node_host.hpp"
#include "support/temp_root.hpp"

namespace tarvo::testing {

class InstallerTest : public TempRootTest {
 protected:
  // scripts/<name> to /root/<name> on the node.
  void copy_script(const std::string& name) {
    nodes::SshResult r = nodes::copy_file_direct(host_.address(), host_.password(),
                                                 std::string(TARVO_SOURCE_DIR) + "/scripts/" + name,
                                                 "/root/" + name, 60);
    ASSERT_TRUE(r.success) << r.error << host_.sshd_log();
  }
  nodes::SshResult run(const std::string& command, double timeout = 600) {
    return nodes::run_ssh_direct(host_.address(), host_.password(), command, timeout);
  }
  // Whether the path exists on the node (deleted files included, which the overlay hides).
  bool on_node(const std::string& path) { return run("test -e " + path).success; }
  std::string text(const std::string& path) { return host_.written(path).value_or(""); }
  // The path as this machine reaches the node's copy.
  std::string local(const std::string& path) { return host_.upper_dir() + path; }
  // The recorded calls of one stand-in, as lines, and a whole-line search in them.
  std::vector<std::string> calls(const std::string& name) {
    std::vector<std::string> out;
    for (const auto& call : host_.standins().calls(name)) out.push_back(call.line());
    return out;
  }
  bool called(const std::string& name, const std::string& line) {
    for (const auto& l : calls(name))
      if (l == line) return true;
    return false;
  }
  static bool has(const std::string& haystack, const std::string& needle) {
    return haystack.find(needle) != std::string::npos;
  }

  NodeHost host_;
};

}  // namespace tarvo::testing
