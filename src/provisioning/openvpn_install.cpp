#include "provisioning/openvpn_install.hpp"

#include <filesystem>
#include <fstream>
#include <stdexcept>

#include "nodes/ssh.hpp"
#include "provisioning/config_copy.hpp"
#include "provisioning/node_work.hpp"
#include "provisioning/work_dir.hpp"

namespace tarvo::provision {
namespace {

namespace fs = std::filesystem;

void write_private(const std::string& real_path, const std::string& bytes) {
  std::ofstream out(real_path, std::ios::binary | std::ios::trunc);
  out << bytes;
  out.close();
  if (!out) throw std::runtime_error("cannot write " + real_path);
  fs::permissions(real_path, fs::perms::owner_read | fs::perms::owner_write);
}

}  // namespace

std::string openvpn_installer_command() {
  return "bash /root/openvpn.sh <<ANSWERS\nn\n2\n2233\n2\nadmini\ny\nANSWERS";
}

void run_openvpn_installer(const core::Node& node, const InstallerSource& installer,
                           const Sleeper& sleep) {
  WorkDir work;
  const std::string local = work.path() + "/openvpn.sh";
  write_private(local, fetch_openvpn_installer(node.name, installer, sleep));
  copy_to_node(node, local, "/root/openvpn.sh", OPENVPN_INSTALLER_COPY_TIMEOUT);
  nodes::run_ssh_direct(node.ip_address, node.ssh_password, "chmod +x /root/openvpn.sh",
                        INSTALLER_RUN_TIMEOUT);
  nodes::run_ssh_direct(node.ip_address, node.ssh_password, openvpn_installer_command(),
                        INSTALLER_RUN_TIMEOUT);
}

void install_openvpn_task(db::Database& db, const core::Node& node,
                          const InstallerSource& installer, const Sleeper& sleep) {
  run_node_work(
      db, node, [&] { run_openvpn_installer(node, installer, sleep); }, "installing",
      "Error installing OpenVPN on node " + node.name + ": ");
}

}  // namespace tarvo::provision
