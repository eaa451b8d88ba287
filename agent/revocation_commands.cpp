/*
 * Stores a new revocation list and certificate database in the node's PKI and makes the OpenVPN
 * servers act on them. sync_revocation() decodes its input, replaces the files under a lock, and
 * then, depending on the mode, ends the sessions of newly revoked names, restarts every unit, or
 * does neither. The files come first because a client that is cut off may reconnect at once and
 * must then meet the new list.
 */
#include "agent/revocation_commands.hpp"

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/openvpn_consoles.hpp"
#include "agent/revoked_certificates.hpp"
#include "agent/service_commands.hpp"
#include "agent/user_files.hpp"
#include "base/crypto.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "protocols/openvpn/mgmt_console_kill.hpp"
#include "protocols/openvpn/paths.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

std::string decoded_field(const Json& command, const char* name) {
  std::optional<std::string> bytes = crypto::b64decode_strict(text_field_of(command, name));
  if (!bytes) fail(fmt::format("\"{}\" is not Base64", name));
  return *bytes;
}

// Replaced atomically; an existing file keeps its mode.
void install(const char* path, const std::string& content, unsigned new_mode) {
  // An existing file is replaced without a mode, which keeps its own; new_mode counts only for a
  // file that is created.
  bool exists = std::filesystem::exists(paths::real(path));
  files::replace(path, content, exists ? std::nullopt : std::optional<unsigned>(new_mode));
}

// "openvpn-server@<name>.service" for every "<name>.conf" in the server folder.
std::vector<std::string> openvpn_units() {
  std::vector<std::string> units;
  for (const std::string& name : files::list_dir(openvpn::SERVER_DIR, true)) {
    if (name.size() > 5 && name.ends_with(".conf")) {
      units.push_back("openvpn-server@" + name.substr(0, name.size() - 5) + ".service");
    }
  }
  return units;
}

void restart(const std::string& unit) {
  restart_unit_or_fail(unit, OPENVPN_RESTART_TIMEOUT);
}

// The OpenVPN sessions of these names on every console of the node; the servers refuse their
// revoked certificates from the next connection on.
std::string end_revoked_sessions(const std::set<std::string>& names) {
  const std::map<int, std::string> consoles = node_openvpn_consoles();
  int ended = 0;
  for (const std::string& name : names) {
    for (const auto& console : consoles) {
      // A user may be connected through several instances, so each name is tried on each console:
      // 2 names on 3 consoles make 6 tries. A try that ends nothing is not an error, it is just
      // not counted.
      if (openvpn::openvpn_console_kill_user(console.first, name)) ++ended;
    }
  }
  log::info("Revocation list stored; {} name(s) newly revoked, {} session kill(s) done",
            names.size(), ended);
  return fmt::format("Revocation list stored; sessions of {} newly revoked certificate(s) ended",
                     names.size());
}

Json sync_revocation(const Json& command) {
  // Both texts are decoded before the lock and the first write, so malformed Base64 changes
  // nothing on the node.
  const std::string crl = decoded_field(command, "crl_pem_b64");
  const std::string index = decoded_field(command, "index_txt_b64");
  const std::optional<std::string> mode = optional_text_field(command, "restart_mode");
  // One sync at a time: the files and the restarts of two syncs never interleave.
  static std::mutex lock;
  std::lock_guard guard(lock);
  if (!std::filesystem::is_directory(paths::real(openvpn::PKI_DIR))) {
    fail(fmt::format("No easy-rsa PKI at {}", openvpn::PKI_DIR));
  }
  // Read before install() overwrites it, since the comparison below needs the old state. A missing
  // database counts as empty, which makes every certificate revoked in the new one newly revoked.
  const std::string old_index = files::read(openvpn::PKI_INDEX).value_or("");
  install(openvpn::PKI_INDEX, index, 0600);
  install(openvpn::PKI_CRL, crl, 0644);
  // The servers' copy is only refreshed where it exists, never created.
  if (std::filesystem::exists(paths::real(openvpn::SERVER_CRL))) {
    files::replace(openvpn::SERVER_CRL, crl, 0644);
  }
  // A command without restart_mode holds an empty optional, which equals neither "revoked" nor
  // "all", so it only stores the files.
  if (mode == std::optional<std::string>("revoked")) {
    return done(end_revoked_sessions(newly_revoked_names(old_index, index)));
  }
  if (mode != std::optional<std::string>("all")) {
    return done("Revocation list and certificate database stored");
  }
  std::vector<std::string> units = openvpn_units();
  // The first unit that fails to restart ends the command with an error; the units after it are
  // not restarted, and the new files stay in place.
  for (const std::string& unit : units) restart(unit);
  log::info("Revocation list stored; {} OpenVPN unit(s) restarted", units.size());
  return done(fmt::format("Revocation list stored, {} OpenVPN unit(s) restarted", units.size()));
}

}  // namespace

void add_revocation_command(CommandRegistry& registry) {
  registry.add("sync_revocation", sync_revocation);
}

}  // namespace tarvo::agent
