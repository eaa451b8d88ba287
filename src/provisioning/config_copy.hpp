#pragma once
// What a new node receives of the main server: its OpenVPN tree and its wg1 files, packed here
// into gzip tar archives (0600, in a private 0700 folder that goes on every way out), copied over
// scp and unpacked there; then the commands that adapt the copy to the node (its wg1 listen port,
// the outgoing interface of its masquerade rules, its OpenVPN address, port and protocol).
#include <string>
#include <vector>

#include "core/model/servers.hpp"

namespace tarvo::provision {

inline constexpr double ARCHIVE_BUILD_TIMEOUT = 600;
inline constexpr double ARCHIVE_COPY_TIMEOUT = 300;
inline constexpr double WG1_FIXUP_TIMEOUT = 60;

// The tar options "--exclude=wireguard/<entry>" of the entries of /etc/wireguard (in name order)
// that belong to another interface than `keep` ("" for wg1); entries of `keep` and of no interface
// stay in. Nothing when the folder cannot be listed.
std::vector<std::string> wg_folder_copy_excludes(const std::string& keep = "");

// A gzip tar archive made by `tar` with `tar_arguments` (the archive path in place of the one
// argument "{archive}") into `archive`, a new file of mode 0600. Throws std::runtime_error when
// tar fails or runs longer than `timeout` seconds.
void build_private_archive(const std::string& archive,
                           const std::vector<std::string>& tar_arguments, double timeout);
// Copies a local file to `target` on the node (scp); throws std::runtime_error with the copy's
// failure text when it fails.
void copy_to_node(const core::Node& node, const std::string& source, const std::string& target,
                  double timeout);

// One archive for one node: built from `tar_arguments` (after "tar"; the archive path is put in
// place of the one argument "{archive}"), copied to /tmp/<name> on the node, unpacked there by
// `unpack` (run on the node, result not read). Throws std::runtime_error when the build or the
// copy fails; the local archive is gone in every case.
void send_archive(const core::Node& node, const std::string& name,
                  const std::vector<std::string>& tar_arguments, const std::string& unpack);

// The tar options of the node's copy of /etc/openvpn: its status log and ipp.txt stay out (those
// of its extra ports too, openvpn-status-*.log and ipp-*.txt), and so does every private key a
// node never uses. Nodes never sign (certificates are issued on the main
// server alone), so of the PKI's private/ folder only the keys that the main server's OpenVPN
// configurations name as their "key" (and server.key, which every port instance's fallback
// configuration names) go; the CA's key and the clients' keys, and the folders that hold only
// clients' keys (requests waiting to be signed, revoked and renewed clients' keys), stay out.
// Throws when the PKI or a configuration cannot be read: nothing is sent then.
std::vector<std::string> openvpn_tree_copy_excludes();
// The node command that takes the same keys out of the node's own PKI after the copy: the CA key
// that the node's own OpenVPN installer made, or one that an older copy brought. Its result is
// not read.
std::string node_unused_keys_command();

// The main server's /etc/openvpn (without what openvpn_tree_copy_excludes leaves out) onto the
// node, then node_unused_keys_command().
void copy_openvpn_tree(const core::Node& node);
// The wg1 part of /etc/wireguard, /root/wg1files and the fix-up command; the first error ends
// the block and is logged ("WireGuard folder sync to node failed: ...").
void copy_wireguard_files(const core::Node& node, int wg1_port);

// The node's wg1 fix-up command line: ListenPort pinned in wg1_base.conf and wg1.conf, the
// masquerade rules of every interface with a key sent out through the public interface, wg1
// enabled and restarted, every other interface stopped and disabled.
std::string wg1_fixup_command(int port);

// The edits of the node's server.conf and client-common.txt, in their order. Throws
// std::invalid_argument before building any when openvpn_port is not a decimal 1..65535,
// protocol not udp or tcp (any case) or ip_address holds more than letters, digits, '.', ':'
// and '-'.
std::vector<std::string> node_openvpn_config_commands(const core::Node& node);

}  // namespace tarvo::provision
