#pragma once
// Brings one extra OpenVPN instance up ("add") or down ("delete") on the main server, through
// local commands, or on a node, through SSH commands run as root. The instance's port and
// protocol are checked before any command line is composed, and every value inside a remote
// command line is shell-quoted.
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "core/model/servers.hpp"

namespace tarvo::openvpn {

inline constexpr const char* INSTANCE_CONFIG_DIR = "/etc/openvpn/server/";
// Time limits of the local commands, in seconds: systemctl (a start or stop waits for the unit;
// systemd's own limit is 90 s) and the process listing and kills.
inline constexpr double LOCAL_SYSTEMCTL_TIMEOUT = 120;
inline constexpr double LOCAL_PROCESS_TIMEOUT = 10;
// The pause after the kills of a delete, for the processes to go.
inline constexpr double LINGERING_PROCESS_WAIT = 1;

// A pause of the given seconds (replaced in tests).
using Sleeper = std::function<void(double seconds)>;

// "/etc/openvpn/server/server-<public_port>-<protocol>.conf"
std::string instance_config_path(const core::PortProtocol& instance);

// Throws std::invalid_argument with the columns' rule (core/rules) unless the protocol is "udp"
// or "tcp" and the public port is from 1 to 65535.
void check_instance(const core::PortProtocol& instance);

// The remote process listing of a delete (the file is written with nodes::remote_write_command).
std::string remote_process_list_command(const std::string& config_file_name);

// True when every step ran without an error; false after "Failed to <action> instance on
// <where>: <error>" has been logged. Results of remote commands are not examined, apart from
// the process listing of a delete. Any action other than "add" or "delete" does nothing and
// gives true.
bool manage_instance_on_server(const core::PortProtocol& instance, const std::string& action,
                               const std::optional<core::Node>& node = std::nullopt,
                               const Sleeper& sleep = {});

}  // namespace tarvo::openvpn
