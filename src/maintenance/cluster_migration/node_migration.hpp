#pragma once
// One node brought into line with the main server in the cluster migration, over SSH as root
// with the node's stored password (sshpass -e, the password only in SSHPASS; host keys pinned on
// first use; an 8 s connection limit): the missing protocol software installed from the main
// server's installer copies, the node's chap-secrets and ocpasswd replaced by one generated
// script (copied once, run once), then the wg1 peers pushed through the node agent.
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/httpclient.hpp"
#include "db/database.hpp"

namespace tarvo::cluster_migration {

inline constexpr const char* NODE_SSH_CONNECT_TIMEOUT = "ConnectTimeout=8";
inline constexpr double NODE_INSTALLER_TIMEOUT = 600;
inline constexpr double NODE_STEP_TIMEOUT = 60;
inline constexpr const char* NODE_SYNC_SCRIPT = "/root/sync_migration.sh";
inline constexpr const char* SINGBOX_PROGRAM = "/usr/local/bin/tarvo-singbox";

struct NodeRecord {
  int64_t id = 0;
  std::string name;
  std::string ip_address;
  std::string ssh_password;
};

struct UserRecord {
  std::string username;
  bool enable_l2tp = false;
  std::string l2tp_password;
};

// The lines of the node script: the two credential files between quoted heredoc markers, then
// the restart of xl2tpd, ipsec and ocserv. `l2tp_count` and `cisco_count` get the lines written.
// A user or a Cisco line that fails credential_text_safe (or a Cisco line that is the marker
// itself) is left out with a log line.
std::string node_sync_script(const std::vector<UserRecord>& users,
                             const std::vector<std::string>& local_ocpasswd_lines, int& l2tp_count,
                             int& cisco_count);

// (true, "Node <name> Synced in <s>s | 👥 L2TP : <n> | 🔐 Cisco : <n> | 🛡️ WG : <n>"),
// (false, "⚠️ Node <name> Unreachable!") or (false, "Error syncing <name>: <reason>"). `agents`
// carries the wg1 push; `uow` looks the node row up. Never throws.
std::pair<bool, std::string> process_single_node_migration(
    db::UnitOfWork& uow, httpclient::Client& agents, const NodeRecord& node_data,
    const std::string& l2tp_path, const std::string& cisco_path,
    const std::vector<UserRecord>& user_list, const std::vector<std::string>& local_ocpasswd_lines);

}  // namespace tarvo::cluster_migration
