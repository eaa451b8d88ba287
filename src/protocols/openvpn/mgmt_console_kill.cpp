#include "protocols/openvpn/mgmt_console_kill.hpp"

#include <cstddef>
#include <exception>
#include <string>

#include "base/pytext.hpp"
#include "base/tcp.hpp"
#include "core/safe_names.hpp"

namespace tarvo::openvpn {
namespace {

// Connects to the local console `port` with `limit` seconds for the connect and for every
// later operation, skips the greeting (one read of at most `chunk` bytes), sends `command`
// and returns the one read of the answer (at most `chunk` bytes). Throws on any failure.
std::string console_command(int port, const std::string& command, double limit, std::size_t chunk) {
  tcp::Connection conn = tcp::Connection::open(local_console_host(), port, limit, limit);
  conn.receive(chunk);
  conn.send_all(command);
  std::string answer = conn.receive(chunk);
  conn.close();
  return answer;
}

}  // namespace

bool openvpn_console_kill_user(int port, const std::string& username) {
  // The name goes into a line of the console protocol: no line break or other byte outside
  // the user name rules may reach it.
  if (!core::is_safe_username(username)) return false;
  try {
    std::string answer = console_command(port, "kill " + username + "\n", 2.0, 4096);
    return pytext::is_utf8(answer) && answer.find("SUCCESS") != std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

ClientKill openvpn_console_client_kill(int port, const std::string& client_id) {
  if (!pytext::is_ascii_digits(client_id)) return ClientKill::failed;
  try {
    std::string answer = console_command(port, "client-kill " + client_id + " HALT\n", 2.0, 1024);
    if (answer.find("SUCCESS") != std::string::npos) return ClientKill::killed;
    if (answer.find("ERROR: client-kill command failed") != std::string::npos) {
      return ClientKill::gone;
    }
    return ClientKill::failed;
  } catch (const std::exception&) {
    return ClientKill::failed;
  }
}

}  // namespace tarvo::openvpn
