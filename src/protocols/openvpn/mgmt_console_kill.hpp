#pragma once
// Kill commands on the main server's OpenVPN management consoles (at local_console_host()),
// each over a connection of its own, without the status client's per-console lock. Every
// connect, send and receive is limited to 2 s.
#include <string>

#include "protocols/openvpn/mgmt_console.hpp"

namespace tarvo::openvpn {

// "kill <username>" on the local console `port`: true when the console's answer is UTF-8 and
// contains "SUCCESS". A name that is not a safe user name is not sent (false). Every failure
// gives false.
bool openvpn_console_kill_user(int port, const std::string& username);
// What a client kill came to: the client was told to stop; the console answered that no client
// has that id (its session has ended already, as a session in its delayed exit does once the
// delay is over); or nothing was done (no console, no answer, an id that is not sent).
enum class ClientKill { killed, gone, failed };

// "client-kill <client_id> HALT" on the local console `port`: the client is told to stop, not
// to connect again (the kick of a session over its user's connection limit, which a client
// told to restart would undo at once). `killed` when the answer contains "SUCCESS", `gone` when
// it is the console's "ERROR: client-kill command failed" (the only refusal of an id it reads).
// An id that is not all ASCII digits is not sent (`failed`). Every other failure is `failed`.
ClientKill openvpn_console_client_kill(int port, const std::string& client_id);

}  // namespace tarvo::openvpn
