#include "agent/user_sessions.hpp"

#include <cctype>
#include <cmath>
#include <exception>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/status.hpp"
#include "agent/user_files.hpp"
#include "agent/wg_conf.hpp"
#include "agent/wg_user_peers.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/l2tp_cisco/ppp_files.hpp"
#include "protocols/openvpn/mgmt_console_kill.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

template <typename F>
bool step(const std::string& username, const char* what, F&& fn) {
  try {
    return fn();
  } catch (const std::exception& e) {
    log::warning("Ending the {} sessions of {} failed: {}", what, log::shown(username), e.what());
    return false;
  }
}

const Json& member(const Json& command, const char* key) {
  static const Json none;
  auto it = command.find(key);
  return it == command.end() ? none : *it;
}

bool all_digits(const std::string& text) {
  if (text.empty()) return false;
  for (char c : text) {
    if (!std::isdigit(static_cast<unsigned char>(c))) return false;
  }
  return true;
}

bool contains(const std::string& text, const char* part) {
  return text.find(part) != std::string::npos;
}

bool started(const std::vector<std::string>& argv) {
  return proc::run(argv, {.timeout = AGENT_SESSION_KILL_TIMEOUT}).started;
}

// Whether a live ppp interface's pid file names the pid: only an L2TP session's pppd is killed.
bool is_l2tp_session_pid(int64_t pid) {
  for (const std::string& iface : files::list_dir(l2tp_cisco::SYS_CLASS_NET)) {
    if (!iface.starts_with("ppp") || !all_digits(iface.substr(3))) continue;
    try {
      if (l2tp_cisco::read_whole_number(
              l2tp_cisco::read_existing(l2tp_cisco::ppp_pid_file(iface))) == pid) {
        return true;
      }
    } catch (const std::exception&) {
      // No or no readable pid file: not this interface.
    }
  }
  return false;
}

struct Session {
  std::string username;
  std::string proto;  // upper case
  Json sid;
  Json mgmt;
  Json instance;
};

bool kill_openvpn(const Session& s) {
  std::optional<int64_t> port = pytext::int_of(s.mgmt);
  if (!port || *port <= 0 || *port > 65535) return false;
  openvpn::ClientKill result =
      openvpn::openvpn_console_client_kill(static_cast<int>(*port), pytext::str(s.sid));
  // A client the console no longer has has ended already: the user's other sessions stay.
  if (result == openvpn::ClientKill::gone) {
    log::warning("kill: OpenVPN session {} of {} has ended already", log::shown(pytext::str(s.sid)),
                 log::shown(s.username));
  }
  return result != openvpn::ClientKill::failed;
}

bool kill_l2tp(const Session& s) {
  int64_t pid = *pytext::int_of(s.sid);
  if (pid <= 1 || !is_l2tp_session_pid(pid)) {
    log::warning("kill: pid {} of {} is no L2TP session of this node", pid, log::shown(s.username));
    return false;
  }
  return started({"kill", "-9", std::to_string(pid)});
}

bool kill_cisco(const Session& s) {
  std::string id = pytext::str(s.sid);
  return all_digits(id) && started({"occtl", "disconnect", "id", id});
}

Json kill_wireguard(const Session& s) {
  std::string iface = pytext::truthy(s.instance) ? pytext::strip(pytext::str(s.instance)) : "";
  if (iface.empty()) iface = WG_PRIMARY_IFACE;
  if (!wg_iface_ok(iface)) fail("Invalid instance name");
  std::string key = pytext::truthy(s.sid) ? pytext::strip(pytext::str(s.sid)) : "";
  if (!key.empty() && !crypto::is_valid_wg_key(key)) fail("Invalid public key");
  // A key names the peer; without one the user's own peers are reset.
  size_t reset = wg_reset_user_peers(iface, key.empty() ? s.username : "", key);
  return Json{{"success", true},
              {"message", fmt::format("{}: {} peer(s) of {} reset", iface, reset, s.username)},
              {"killed", reset > 0}};
}

// The user's sessions of the protocol, by name; true when something was done.
bool by_name(const CommandRegistry& registry, const Session& s) {
  if (contains(s.proto, "OVPN") || contains(s.proto, "OPENVPN")) {
    return end_user_sessions(s.username) > 0;
  }
  if (contains(s.proto, "L2TP")) return l2tp_cisco::disconnect_l2tp_user_local(s.username);
  if (contains(s.proto, "CISCO")) return l2tp_cisco::disconnect_cisco_user(s.username);
  if (contains(s.proto, "SINGBOX")) {
    Json reply = registry.run(Json{{"command", "singbox_kill_user"}, {"username", s.username}});
    return reply.value("success", false);
  }
  return false;
}

Json kill_session(const CommandRegistry& registry, const Session& s) {
  const bool has_sid = pytext::truthy(s.sid);
  bool killed = false;
  if ((contains(s.proto, "OVPN") || contains(s.proto, "OPENVPN")) && has_sid &&
      pytext::truthy(s.mgmt)) {
    killed = step(s.username, "OpenVPN", [&] { return kill_openvpn(s); });
  } else if (contains(s.proto, "L2TP") && has_sid && pytext::int_of(s.sid).value_or(0) > 0) {
    killed = step(s.username, "L2TP", [&] { return kill_l2tp(s); });
  } else if (contains(s.proto, "CISCO") && has_sid) {
    killed = step(s.username, "Cisco", [&] { return kill_cisco(s); });
  } else if (s.proto == "WG") {
    return kill_wireguard(s);
  }
  if (killed) {
    return Json{{"success", true},
                {"message", fmt::format("Session {} of {} ended", pytext::str(s.sid), s.username)},
                {"killed", true}};
  }
  bool ended = step(s.username, "fallback", [&] { return by_name(registry, s); });
  return Json{{"success", true},
              {"message", fmt::format("Sessions of {} ended by name ({})", s.username, s.proto)},
              {"killed", ended}};
}

}  // namespace

int end_user_sessions(const std::string& username) {
  int ended = 0;
  if (step(username, "OpenVPN",
           [&] { return openvpn::openvpn_console_kill_user(AGENT_OPENVPN_MGMT_PORT, username); })) {
    ++ended;
  }
  if (step(username, "Cisco", [&] { return l2tp_cisco::disconnect_cisco_user(username); })) {
    ++ended;
  }
  if (step(username, "L2TP", [&] { return l2tp_cisco::disconnect_l2tp_user_local(username); })) {
    ++ended;
  }
  if (step(username, "wg1",
           [&] { return wg_reset_user_peers(WG_PRIMARY_IFACE, username, "") > 0; })) {
    ++ended;
  }
  return ended;
}

void add_kill_command(CommandRegistry& registry) {
  registry.add("kill", [&registry](const Json& command) {
    Session s;
    s.username = user_field(command);
    const Json& protocol = member(command, "protocol");
    s.proto = pytext::upper(protocol.is_string() ? protocol.get<std::string>() : "");
    s.sid = member(command, "session_id");
    s.mgmt = member(command, "mgmt_port");
    s.instance = member(command, "instance");
    if (!s.proto.empty() || pytext::truthy(s.sid)) return kill_session(registry, s);
    int ended = end_user_sessions(s.username);
    return Json{{"success", true},
                {"message", fmt::format("Sessions of {} ended ({} steps)", s.username, ended)},
                {"killed", ended > 0}};
  });
}

}  // namespace tarvo::agent
