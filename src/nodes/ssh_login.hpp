#pragma once
// The login test of a server that is about to become a node: root's password is tried over SSH
// before anything is stored, with the host-key rule of every later connection (the key shown
// first is kept in root's known_hosts and required afterwards).
#include <string>

#include "nodes/ssh.hpp"

namespace tarvo::nodes {

// Limits of the test: the TCP connection, then the server's SSH banner and the login.
inline constexpr int SSH_LOGIN_CONNECT_TIMEOUT = 8;
inline constexpr int SSH_LOGIN_BANNER_TIMEOUT = 8;

// Logs in as root@ip:22 with `password` (in SSHPASS only) and runs the no-op "true", all within
// the two limits (`connect_timeout` covers the connection and the server's banner, as ssh's
// ConnectTimeout does). success, or the failure's description in `error`: the refusal of an address
// that is neither an IP literal nor a host name (nothing is started), what ssh wrote to standard
// error ("root@<ip>: Permission denied (password).", "Host key verification failed.", ...),
// "timed out", or sshpass's reading of its exit status. The password never appears in it.
SshResult ssh_login_test(const std::string& ip, const std::string& password,
                         int connect_timeout = SSH_LOGIN_CONNECT_TIMEOUT);

}  // namespace tarvo::nodes
