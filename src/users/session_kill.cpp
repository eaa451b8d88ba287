/*
 * Ends one chosen session, either on this server or through a node's agent. kill_specific_session
 * turns the record into a Session and picks the side by server_id. kill_on_main tries the means of
 * the protocol and calls fallback when that did not work, except for WireGuard, which handles its
 * own outcome. kill_on_node forwards the record as a command and logs the answer. The pause hook,
 * shared under a mutex, is used only between removing and re-adding a WireGuard peer.
 */
#include "users/session_kill.hpp"

#include <cmath>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "base/crypto.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/ssh.hpp"
#include "nodes/wg/keys.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/openvpn/mgmt_console_kill.hpp"
#include "protocols/singbox/guard.hpp"
#include "protocols/singbox/kills.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/peer_ends.hpp"
#include "protocols/wireguard/temp_kick.hpp"
#include "users/main_disconnect.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

// Guards pause_fn, which may be replaced while a kill is running on another thread.
std::mutex pause_guard;
std::function<void(std::chrono::milliseconds)> pause_fn;

// The hook is copied under the lock and called after it is dropped, so a long pause does not hold
// up set_session_kill_pause. With no hook set the thread really sleeps.
void pause(std::chrono::milliseconds span) {
  std::function<void(std::chrono::milliseconds)> fn;
  {
    std::lock_guard lock(pause_guard);
    fn = pause_fn;
  }
  if (fn) {
    fn(span);
  } else {
    std::this_thread::sleep_for(span);
  }
}

// A missing key and a null value look the same to callers: both give a null Json. The result
// refers into the record, or to the static null, so the record must outlive it.
const Json& member(const Json& record, const char* key) {
  static const Json none;
  auto it = record.find(key);
  return it == record.end() ? none : *it;
}

// Present: there, and not null, "", 0 or false.
bool present(const Json& value) {
  return pytext::truthy(value);
}

// The text form of a value as it goes into commands and log lines ("None" when absent).
std::string text(const Json& value) {
  return pytext::str(value);
}

bool contains(const std::string& haystack, const char* needle) {
  return haystack.find(needle) != std::string::npos;
}

// The first `count` characters (code points) of UTF-8 text.
std::string first_chars(const std::string& text, size_t count) {
  size_t chars = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character and are not counted, so the cut falls before
    // the first byte of a character. For "aéb" and a count of 2 the loop stops at "b" and returns
    // the three bytes of "aé".
    if ((static_cast<unsigned char>(text[i]) & 0xC0) != 0x80 && chars++ == count) {
      return text.substr(0, i);
    }
  }
  return text;
}

// A command whose exit status is not looked at; one that cannot be started throws.
void run_or_throw(const std::vector<std::string>& argv) {
  proc::Result result = proc::run(argv, {.timeout = SESSION_KILL_COMMAND_TIMEOUT});
  if (!result.started) throw std::runtime_error(result.error);
}

// Tells whether the command could be launched, not whether it succeeded; its exit status is not
// looked at.
bool started(const std::vector<std::string>& argv) {
  return proc::run(argv, {.timeout = SESSION_KILL_COMMAND_TIMEOUT}).started;
}

// The identifiers stay Json because a record may hold them as numbers or as text. The main server
// converts them where they are used, and a node gets sid and mgmt unchanged.
struct Session {
  std::string uname;
  Json sid;
  Json mgmt;
  Json instance;
  std::string proto;  // upper case
};

void kill_wireguard(db::Database& db, const Session& s) {
  // An absent or blank instance means the main interface, wg1.
  std::string iface = present(s.instance) ? pytext::strip(text(s.instance)) : "";
  if (iface.empty()) iface = "wg1";
  try {
    std::optional<std::string> pubkey;
    // The session id of a WireGuard session is the peer's public key. It takes precedence over the
    // stored key, which is looked up only as a substitute.
    if (present(s.sid)) pubkey = text(s.sid);
    std::optional<std::string> allowed_ip;
    // wg1 keeps its key and address in the user's row, other interfaces in their instance's own
    // credentials. The lookup runs even when the key is known, because the address is needed to
    // put the peer back.
    if (iface == "wg1") {
      db::UnitOfWork uow(db);
      std::optional<core::User> user =
          core::users().first(uow, "WHERE username = :u", {{"u", s.uname}});
      uow.release();
      if (user) {
        if (!pubkey && user->wg1_public_key && !user->wg1_public_key->empty()) {
          pubkey = *user->wg1_public_key;
        }
        if (user->wg1_ip && !user->wg1_ip->empty()) allowed_ip = *user->wg1_ip;
      }
    } else if (auto creds = wireguard::wg_instance_get_user_credentials(iface, s.uname)) {
      if (!pubkey && !creds->public_key.empty()) pubkey = creds->public_key;
      if (!creds->allowed_ip.empty()) allowed_ip = creds->allowed_ip;
    }
    if (!pubkey) {
      log::warning("[CONN_LIMIT_DEBUG] wg kill: no pubkey resolved for user={} sid={} instance={}",
                   log::shown(s.uname), log::shown(text(s.sid)), log::shown(iface));
      return;
    }
    // A repeated kill takes the blocking path and ends here; the reset below is only for a kill
    // that does not call for a block.
    if (wireguard::wg_should_block_after_kill(s.uname, *pubkey)) {
      wireguard::wg_temp_kick_peer(iface, *pubkey, allowed_ip, SESSION_KILL_BLOCK_SECONDS);
      log::debug("[CONN_LIMIT_DEBUG] wg kick+block user={} instance={} pubkey={}",
                 log::shown(s.uname), log::shown(iface), log::shown(*pubkey));
      return;
    }
    // First strike: the peer is reset (removed and put back at once with its one address).
    if (!nodes::wg_iface_name_ok(iface)) throw std::invalid_argument("invalid interface name");
    if (!crypto::is_valid_wg_key(*pubkey)) throw std::invalid_argument("invalid public key");
    // What the peer moved since the last traffic reading is counted as it is made anew.
    wireguard::run_counting_wg_peers(iface, {{*pubkey, s.uname}}, [&] {
      run_or_throw({"wg", "set", iface, "peer", *pubkey, "remove"});
      return true;
    });
    // Leaves the peer absent for a second before it is added again.
    pause(std::chrono::seconds(1));
    if (allowed_ip) {
      run_or_throw({"wg", "set", iface, "peer", *pubkey, "allowed-ips",
                    wireguard::wg_host_prefix(pytext::strip(*allowed_ip))});
    }
    log::debug("[CONN_LIMIT_DEBUG] wg kick (1st strike, no block) user={} instance={} pubkey={}",
               log::shown(s.uname), log::shown(iface), log::shown(*pubkey));
  } catch (const std::exception& e) {
    // The failure ends here: kill_on_main returns after this method, so no kill by name follows
    // for WireGuard.
    log::warning("[CONN_LIMIT_DEBUG] wg kill EXCEPTION user={} sid={}: {}", log::shown(s.uname),
                 log::shown(text(s.sid)), e.what());
  }
}

bool kill_singbox(const Session& s) {
  std::string sid = text(s.sid);
  try {
    int killed_count = singbox::disconnect_singbox_connections_by_ip(s.uname, sid);
    // The session id is used as the client's address. When no connection was closed, false sends
    // kill_on_main on to the kill by name.
    if (killed_count <= 0) return false;
    bool blocked = false;
    // The strike is asked about only after something was killed. Whether the block then took
    // effect changes the log line, not the result.
    if (singbox::singbox_should_block_after_kill(s.uname, sid)) {
      blocked = singbox::singbox_temp_block_ip(sid, SESSION_KILL_BLOCK_SECONDS);
    }
    log::debug("[CONN_LIMIT_DEBUG] singbox kill user={} ip={} n_killed={} blocked={}",
               log::shown(s.uname), log::shown(sid), killed_count, blocked ? "True" : "False");
    return true;
  } catch (const std::exception& e) {
    log::warning("[CONN_LIMIT_DEBUG] singbox kill EXCEPTION user={} sid={}: {}",
                 log::shown(s.uname), log::shown(sid), e.what());
    return false;
  }
}

// The user's sessions of the protocol on the main server, by name; failures are dropped.
void fallback(db::Database& db, const Session& s) {
  try {
    // The protocol is matched by substring, in the same order as in kill_on_main. A protocol that
    // matches none of these is left without action.
    if (contains(s.proto, "OVPN") || contains(s.proto, "OPENVPN")) {
      disconnect_user(db, s.uname);
    } else if (contains(s.proto, "L2TP")) {
      l2tp_cisco::disconnect_l2tp_user_local(s.uname);
    } else if (contains(s.proto, "CISCO")) {
      l2tp_cisco::disconnect_cisco_user(s.uname);
    } else if (contains(s.proto, "SINGBOX")) {
      singbox::disconnect_singbox_user_local(s.uname);
    }
  } catch (const std::exception&) {
  }
}

// A branch is entered only when the record has the identifier it needs. Otherwise killed stays
// false and the user's sessions are ended by name. WG must match exactly and returns before that
// step.
void kill_on_main(db::Database& db, const Session& s) {
  bool killed = false;
  if ((contains(s.proto, "OVPN") || contains(s.proto, "OPENVPN")) && present(s.sid) &&
      present(s.mgmt)) {
    // A port that is no number or lies outside 1 to 65535 is not tried, which leads to the
    // fallback.
    if (std::optional<int64_t> port = pytext::int_of(s.mgmt); port && *port > 0 && *port < 65536) {
      openvpn::ClientKill result =
          openvpn::openvpn_console_client_kill(static_cast<int>(*port), text(s.sid));
      // A session that has ended already (the console knows no such client) needs no kill:
      // ending the user's sessions by name would end the ones the user may keep.
      if (result == openvpn::ClientKill::gone) {
        log::debug("[CONN_LIMIT_DEBUG] openvpn session {} of {} on port {} has ended already",
                   log::shown(text(s.sid)), log::shown(s.uname), *port);
      }
      // Only a failed console kill leads to the fallback; a session already gone counts as done.
      killed = result != openvpn::ClientKill::failed;
    }
  } else if (contains(s.proto, "L2TP") && present(s.sid) && pytext::int_of(s.sid).value_or(0) > 0) {
    // A pid file can say anything: init (1) is never sent the signal.
    int64_t pid = *pytext::int_of(s.sid);
    // For pid 1 the test stops before the command is run, killed is false and the fallback ends
    // the sessions by name.
    killed = pid > 1 && started({"kill", "-9", std::to_string(pid)});
  } else if (contains(s.proto, "CISCO") && present(s.sid)) {
    killed = started({"occtl", "disconnect", "id", text(s.sid)});
  } else if (s.proto == "WG") {
    kill_wireguard(db, s);
    return;
  } else if (contains(s.proto, "SINGBOX") && present(s.sid)) {
    killed = kill_singbox(s);
  }
  if (!killed) fallback(db, s);
}

void kill_on_node(db::Database& db, const Json& record, const Session& s) {
  const Json& server = member(record, "server_id");
  std::string rest = server.is_string() ? server.get<std::string>() : text(server);
  // Removes each "node_" so that "node_12" becomes "12" and then the id 12; a plain number 12
  // gives the same id. Text that is still no number throws below.
  for (size_t at; (at = rest.find("node_")) != std::string::npos;) rest.erase(at, 5);
  std::optional<int64_t> node_id = server.is_null() ? std::nullopt : pytext::to_int(rest);
  if (!node_id) throw std::invalid_argument("invalid literal for int() with base 10: " + rest);
  // The node is copied out so that the unit of work is closed before the request, which may wait
  // on the network.
  std::optional<core::Node> node;
  {
    db::UnitOfWork uow(db);
    node = core::nodes().get(uow, *node_id);
  }
  // A node that is not in the database has no agent to ask, so the kill ends without a log line.
  if (!node) return;
  const Json& protocol = member(record, "protocol");
  // The agent gets the username and protocol as the record spells them, not the upper-case form
  // used here. The instance defaults to wg1 whatever the protocol is.
  Json cmd{{"command", "kill"},
           {"username", member(record, "username")},
           {"protocol", protocol.is_null() ? Json("") : protocol},
           {"instance", present(s.instance) ? s.instance : Json("wg1")},
           {"session_id", s.sid},
           {"mgmt_port", s.mgmt}};
  std::string prefix = "[CONN_LIMIT_DEBUG] kill on node_" + std::to_string(*node_id) +
                       " user=" + s.uname + " proto=" + text(cmd["protocol"]) +
                       " sid=" + text(s.sid);
  httpclient::Request request =
      nodes::agent_command_request(nodes::get_node_agent_ip(*node), Json::array({cmd}));
  httpclient::Client client;
  httpclient::Response response = client.send(request);
  // No answer at all is kept apart from a refusal: here there is only an error text, below there
  // is a status and a body to log.
  if (!response.answered()) {
    log::warning("{} REQUEST FAILED: {}", prefix, response.error_text);
    return;
  }
  // A refusal (the agent answered no success) is a kill that did not happen.
  log::write(
      response.success() ? log::Level::debug : log::Level::warning,
      fmt::format("{} http={} body={}", prefix, response.status, first_chars(response.body, 300)));
}

}  // namespace

// An empty function brings the real sleep back.
void set_session_kill_pause(std::function<void(std::chrono::milliseconds)> fn) {
  std::lock_guard lock(pause_guard);
  pause_fn = std::move(fn);
}

void kill_specific_session(db::Database& db, const Json& session_data) {
  if (!session_data.is_object()) throw std::invalid_argument("session_data is not a mapping");
  Session s;
  const Json& username = member(session_data, "username");
  s.uname = username.is_string() ? username.get<std::string>() : text(username);
  s.sid = member(session_data, "session_id");
  s.mgmt = member(session_data, "mgmt_port");
  s.instance = member(session_data, "instance");
  const Json& protocol = member(session_data, "protocol");
  s.proto = pytext::upper(
      protocol.is_null() ? ""
                         : (protocol.is_string() ? protocol.get<std::string>() : text(protocol)));
  const Json& server = member(session_data, "server_id");
  // Only the exact string "main" stays on this server. Anything else, including a missing
  // server_id, goes to kill_on_node, which throws if it finds no number in it.
  if (server.is_string() && server.get<std::string>() == "main") {
    kill_on_main(db, s);
  } else {
    kill_on_node(db, session_data, s);
  }
}

}  // namespace tarvo::users
