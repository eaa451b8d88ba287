#pragma once
// A throw-away node for tests of node set-up over SSH: a network namespace of its own, joined to
// this machine by a veth pair whose two ends carry loopback addresses (127.0.186.4n+1 here,
// 127.0.186.4n+2 on the node, route_localnet on both ends, so every packet stays within
// 127.0.0.0/8), a real sshd on port 22 of the node's address taking root with a test password,
// and a private mount namespace whose root is an overlay of this machine's root: whatever the
// node writes lands in the overlay's upper folder, which the test reads, and this machine's files
// stay as they are.
//
// On the node, systemctl, apt-get, dpkg, dpkg-query (which knows no package) and pkill are
// recording stand-ins (standins()); ssh, scp,
// sshpass and bash are real. `systemctl restart openvpn-status-server.service` also (re)starts
// /root/tarvo-agent in the background, so a copied agent answers on the node's port 7506.
//
// Everything (processes, namespaces, mounts, the veth pair) goes when the object is destroyed,
// and also when the test process dies: the namespaces' first process ends with it. Needs root.
// Each host takes the first of 64 slots (n) that no other host holds, by a lock file in the
// temporary folder, so test programs running at the same time never share an address.
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "support/standins.hpp"

namespace tarvo::testing {

class TempRoot;

// Puts the agent program (a path of this build) where the node set-up copies it from:
// /root/tarvo-agent of this machine's root (a hard link, else a copy).
void stage_agent_program(const TempRoot& root, const std::string& program);

class NodeHost {
 public:
  explicit NodeHost(std::string password = "node-root-pw");
  ~NodeHost();
  NodeHost(const NodeHost&) = delete;
  NodeHost& operator=(const NodeHost&) = delete;

  // The node's address (its sshd and agent listen there) and this machine's end of the link.
  const std::string& address() const { return address_; }
  const std::string& local_address() const { return local_address_; }
  const std::string& password() const { return password_; }
  // The node's host key as known_hosts holds it after the address ("ssh-ed25519 AAAA...").
  std::string host_key() const;
  // A known_hosts line for address() with a key made just now, which the node does not have.
  std::string foreign_known_hosts_line() const;

  // The recording stand-ins of the node (systemctl, apt-get, dpkg, dpkg-query, pkill).
  Standins& standins() { return standins_; }
  // A bash script that the node runs before the recording stand-in of `tool` (apt-get, dpkg,
  // dpkg-query or pkill) at each call, with the call's arguments.
  void run_first(std::string_view tool, const std::string& script);
  // Runs `made` on a thread of its own inside the node's network namespace and waits for it:
  // the sockets it makes (a stand-in daemon's listening socket on the node's loopback) stay
  // there, whichever thread uses them afterwards.
  void in_network(const std::function<void()>& made) const;

  // A file as the node wrote it (from the overlay's upper folder); nullopt when the node has
  // written none there.
  std::optional<std::string> written(std::string_view node_path) const;
  // Its permission bits, or -1 when the node has written none there.
  int written_mode(std::string_view node_path) const;
  // The upper folder itself, as this machine sees it.
  std::string upper_dir() const;

  // True once the agent started on the node answers "GET /" on port 7506 with 200 (within 20 s).
  bool agent_answers() const;

  // What sshd and the started agent logged (for failure messages).
  std::string sshd_log() const;
  std::string agent_log() const;

 private:
  void start();
  void stop();

  int slot_ = -1;
  int slot_lock_ = -1;
  std::string password_, address_, local_address_, link_;
  std::string dir_;
  Standins standins_;
  int pid_ = -1;
};

}  // namespace tarvo::testing
