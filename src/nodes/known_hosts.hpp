#pragma once
// Forgetting a server's pinned SSH host key, so that a reinstalled server (with a new key) at
// the same address can be reached again after its node was deleted.
#include <string>

#include "db/database.hpp"

namespace tarvo::nodes {

inline constexpr double FORGET_HOST_KEY_TIMEOUT = 10;

// Drops every entry of `address` (hashed ones too) from root's known_hosts with
// "ssh-keygen -R <address> -f <known_hosts>". True when the tool ended well; false without a
// run when the file is missing or the address is not one that ssh would be given
// (ssh_target_refusal). The tool keeps its copy of the previous file as known_hosts.old.
bool forget_host_key(const std::string& address);
// forget_host_key() for the address of a node just deleted, unless a node row still names it
// (its key is then kept). Throws when the rows cannot be read.
bool forget_unused_host_key(db::Database& db, const std::string& address);

}  // namespace tarvo::nodes
