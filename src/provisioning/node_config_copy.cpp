#include "provisioning/node_config_copy.hpp"

#include <filesystem>
#include <optional>
#include <stdexcept>
#include <system_error>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "nodes/server_conf_patch.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/paths.hpp"
#include "provisioning/config_copy.hpp"
#include "provisioning/node_work.hpp"
#include "provisioning/work_dir.hpp"

namespace tarvo::provision {
namespace {

namespace fs = std::filesystem;

// The client profiles' archive in `dir`, or nothing when the folder is empty; a folder that
// cannot be listed (a missing one too) is a failure.
std::optional<std::string> users_archive(const WorkDir& dir, const std::string& name) {
  const fs::path profiles = paths::real(openvpn::OVPN_FILES_DIR);
  std::error_code ec;
  if (!fs::is_directory(profiles, ec)) {
    throw std::runtime_error("cannot list " + std::string(openvpn::OVPN_FILES_DIR));
  }
  if (files::list_dir(openvpn::OVPN_FILES_DIR).empty()) return std::nullopt;
  const std::string archive = dir.path() + "/" + name;
  build_private_archive(
      archive,
      {"-czf", "{archive}", "-C", profiles.parent_path().string(), profiles.filename().string()},
      CONFIG_ARCHIVE_TIMEOUT);
  return archive;
}

void remove_or_throw(const std::string& path) {
  std::error_code ec;
  if (!fs::remove(path, ec) || ec) {
    throw std::runtime_error("cannot delete " + path + ": " +
                             (ec ? ec.message() : std::string("not found")));
  }
}

}  // namespace

void copy_openvpn_config(const core::Node& node) {
  // The node's own server.conf lines first: a stored value that cannot stand on its line stops
  // the copy before anything reaches the node.
  std::vector<std::string> updates = nodes::copied_server_conf_updates(node);
  const std::string id = std::to_string(node.id);
  const std::string config_name = "openvpn_config_" + id + ".tar.gz";
  const std::string users_name = "ovpn_users_" + id + ".tar.gz";
  const std::string remote_config = "/tmp/" + config_name;
  const std::string remote_users = "/tmp/" + users_name;

  WorkDir dir;
  const std::string config = dir.path() + "/" + config_name;
  std::vector<std::string> arguments{"-czf", "{archive}", "-C", paths::real("/etc")};
  for (std::string& option : openvpn_tree_copy_excludes()) arguments.push_back(std::move(option));
  arguments.push_back("openvpn");
  build_private_archive(config, arguments, CONFIG_ARCHIVE_TIMEOUT);
  const std::optional<std::string> users = users_archive(dir, users_name);

  copy_to_node(node, config, remote_config, CONFIG_ARCHIVE_TIMEOUT);
  if (users) copy_to_node(node, *users, remote_users, CONFIG_ARCHIVE_TIMEOUT);

  std::vector<std::string> commands{
      "tar -xzf " + remote_config + " -C /etc/",
      users ? "tar -xzf " + remote_users + " -C /root/" : "echo 'No users'",
      "rm -f " + remote_config + " " + (users ? remote_users : ""),
      node_unused_keys_command(),
  };
  for (std::string& command : updates) commands.push_back(std::move(command));
  commands.push_back(NODE_OPENVPN_RESTART);
  for (const std::string& command : commands) {
    nodes::run_ssh_direct(node.ip_address, node.ssh_password, command);
  }

  remove_or_throw(config);
  if (users) remove_or_throw(*users);
}

void copy_config_task(db::Database& db, const core::Node& node) {
  run_node_work(
      db, node, [&] { copy_openvpn_config(node); }, "copying", "Error config copy: ");
}

}  // namespace tarvo::provision
