#include "protocols/wireguard/instances/config.hpp"

#include <filesystem>
#include <stdexcept>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "nodes/wg/base_config.hpp"
#include "nodes/wg/folder.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/instances/peers_store.hpp"
#include "protocols/wireguard/peer_ends.hpp"
#include "protocols/wireguard/temp_blocks.hpp"

namespace tarvo::wireguard {
namespace {

exec::KeyLocks& rebuild_locks() {
  static exec::KeyLocks locks;
  return locks;
}

std::string unit(const std::string& name) {
  return "wg-quick@" + name;
}

std::string live_address(const std::string& address) {
  return wg_host_prefix(pytext::strip(address));
}

// Runs a command that must run to its end; an error when it could not start or ran out of time.
proc::Result run_checked(const std::vector<std::string>& argv, double timeout) {
  proc::Result result = proc::run(argv, {.timeout = timeout});
  if (!result.started || result.timed_out) throw std::runtime_error(result.error);
  return result;
}

}  // namespace

std::string wg_instance_conf_text(const std::string& name, const std::string& base,
                                  const pyjson::Json& peers, double now) {
  std::string text = pytext::rstrip(base) + "\n\n";
  for (const auto& [username, entry] : peers.items()) {
    try {
      if (!wg_entry_is_peer(entry)) continue;
      std::string key = pytext::strip(wg_entry_text(entry, "public_key"));
      std::string address = pytext::strip(wg_entry_address(entry));
      if (address.empty()) continue;
      if (wg_peer_refused(name, username, key, address)) continue;
      if (wg_peer_blocked(name, key, now)) continue;
      text += "[Peer]\nPublicKey = " + key + "\nAllowedIPs = " + live_address(address) + "\n\n";
    } catch (...) {
    }
  }
  return text;
}

bool wg_instance_build_conf_from_db(const std::string& name) {
  if (!wg_instance_name_ok(name)) {
    log::error("wg_instance_build_conf_from_db failed for {}: invalid instance name",
               log::shown(name));
    return false;
  }
  auto guard = rebuild_locks().lock(name);
  std::optional<pyjson::Json> peers = wg_instance_load_peers(name);
  if (!peers) return false;
  nodes::wg_base_follow_key(name);
  std::string text =
      wg_instance_conf_text(name, wg_instance_read_base_conf(name), *peers, timeutil::now());
  try {
    nodes::replace_wg_file(wg_instance_conf_path(name), text, 0600);
    return true;
  } catch (const std::exception& e) {
    log::error("wg_instance_build_conf_from_db failed for {}: {}", log::shown(name), e.what());
    return false;
  }
}

bool wg_instance_apply_conf(const std::string& name) {
  if (!wg_instance_name_ok(name)) return false;
  std::error_code ec;
  if (!std::filesystem::exists(paths::real(wg_instance_conf_path(name)), ec)) return false;
  try {
    proc::Result active = run_checked({"systemctl", "is-active", "--quiet", unit(name)},
                                      WG_INSTANCE_ACTIVE_TEST_TIMEOUT);
    if (active.exit_code == 0) {
      // The peers the file no longer names leave the interface: they are counted first.
      return sync_counting_wg_peers(name, wg_instance_conf_path(name), [&name] {
        std::string quoted = proc::shell_quote(name);
        proc::Result sync =
            proc::run_script("wg syncconf " + quoted + " <(wg-quick strip " + quoted + ")",
                             {.timeout = WG_INSTANCE_UNIT_TIMEOUT});
        if (!sync.started || sync.timed_out) throw std::runtime_error(sync.error);
        return sync.exit_code == 0;
      });
    }
    run_checked({"systemctl", "start", unit(name)}, WG_INSTANCE_UNIT_TIMEOUT);
    return true;
  } catch (const std::exception& e) {
    log::error("wg_instance_apply_conf failed for {}: {}", log::shown(name), e.what());
    return false;
  }
}

bool wg_instance_restart(const std::string& name) {
  if (!wg_instance_name_ok(name)) return false;
  // The peers' counters start again with the interface: each peer's are read first and counted
  // once the restart ran.
  return run_counting_wg_peers(
      name, main_wg_peer_owners(name),
      [&name] {
        proc::Result result =
            proc::run({"systemctl", "restart", unit(name)}, {.timeout = WG_INSTANCE_UNIT_TIMEOUT});
        return result.started && !result.timed_out;
      },
      WgPeerRead::running);
}

bool wg_instance_set_peer(const std::string& name, const std::string& public_key,
                          const std::string& allowed_ips) {
  if (public_key.empty() || allowed_ips.empty() || !wg_instance_name_ok(name)) return false;
  proc::Result result = proc::run({"wg", "set", name, "peer", pytext::strip(public_key),
                                   "allowed-ips", live_address(allowed_ips)},
                                  {.timeout = WG_INSTANCE_PEER_TIMEOUT});
  return result.started && !result.timed_out;
}

bool wg_instance_remove_peer(const std::string& name, const std::string& public_key,
                             const std::string& username) {
  if (public_key.empty() || !wg_instance_name_ok(name)) return false;
  const std::string key = pytext::strip(public_key);
  WgPeerOwners owner =
      username.empty() ? main_wg_peer_owners(name, {key}) : WgPeerOwners{{key, username}};
  // What the peer moved since the last traffic reading is counted as it goes.
  return run_counting_wg_peers(name, owner, [&] {
    proc::Result result = proc::run({"wg", "set", name, "peer", key, "remove"},
                                    {.timeout = WG_INSTANCE_PEER_TIMEOUT});
    return result.started && !result.timed_out;
  });
}

}  // namespace tarvo::wireguard
