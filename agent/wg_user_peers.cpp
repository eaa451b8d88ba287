#include "agent/wg_user_peers.hpp"

#include <exception>
#include <optional>
#include <set>
#include <string_view>

#include <fmt/format.h>

#include "agent/status.hpp"
#include "agent/wg_commands.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"

namespace tarvo::agent {
namespace {

std::string owner_line(const std::string& username) {
  return WG_OWNER_LINE_PREFIX + username;
}

bool is_owner_line(std::string_view line) {
  return pytext::strip(line).starts_with(pytext::rstrip(WG_OWNER_LINE_PREFIX));
}

bool belongs(const WgPeerSection& section, const std::string& username, const std::string& key) {
  if (!key.empty() && section.public_key == key) return true;
  return !username.empty() && wg_section_owner(section) == username;
}

// Whether the interface has a configuration file; without one it has no saved peers.
bool has_conf(const std::string& iface) {
  return files::read(std::string(WG_DIR) + "/" + iface + ".conf").has_value();
}

}  // namespace

std::string wg_section_owner(const WgPeerSection& section) {
  for (const std::string& line : section.other_lines) {
    if (!is_owner_line(line)) continue;
    std::string text = pytext::strip(line);
    return pytext::strip(
        std::string_view(text).substr(pytext::rstrip(WG_OWNER_LINE_PREFIX).size()));
  }
  return "";
}

void wg_set_section_owner(WgPeerSection& section, const std::string& username) {
  std::erase_if(section.other_lines, is_owner_line);
  section.other_lines.insert(section.other_lines.begin(), owner_line(username));
}

wireguard::WgPeerOwners wg_peer_owners(const std::string& iface) {
  wireguard::WgPeerOwners owners;
  std::optional<std::string> text;
  try {
    text = files::read(std::string(WG_DIR) + "/" + iface + ".conf");
  } catch (const std::exception& e) {
    log::warning("Cannot read {}.conf: {}", log::shown(iface), e.what());
  }
  if (!text) return owners;
  return wg_conf_owners(wg_parse_conf(*text));
}

wireguard::WgPeerOwners wg_conf_owners(const WgConfFile& conf) {
  wireguard::WgPeerOwners owners;
  for (const WgPeerSection& section : conf.peers) {
    std::string owner = wg_section_owner(section);
    if (!section.public_key.empty() && !owner.empty()) owners[section.public_key] = owner;
  }
  return owners;
}

std::string wg_put_user_peer(const std::string& iface, const std::string& username,
                             const std::string& key, const std::vector<std::string>& allowed_ips,
                             bool reset_first) {
  auto guard = lock_wg_iface(iface);
  WgLoadedConf loaded = wg_load_conf(iface);
  WgConfFile conf = loaded.conf;
  std::vector<std::string> replaced;  // the user's earlier keys
  std::vector<WgPeerSection> sections;
  bool found = false;
  for (WgPeerSection& section : conf.peers) {
    if (section.public_key == key) {
      if (found) continue;  // one section per key
      found = true;
      wg_set_section_owner(section, username);
      section.allowed_ips = allowed_ips;
    } else if (wg_section_owner(section) == username) {
      if (!section.public_key.empty()) replaced.push_back(section.public_key);
      continue;
    }
    sections.push_back(std::move(section));
  }
  if (!found) {
    sections.push_back(WgPeerSection{
        .public_key = key, .allowed_ips = allowed_ips, .other_lines = {owner_line(username)}});
  }
  conf.peers = std::move(sections);
  wg_save_conf(iface, loaded, conf);

  auto running = wg_running_peers(iface);
  if (!running)
    return fmt::format("{}: peer of {} saved; the interface is not running", iface, username);
  std::vector<WgClause> clauses;
  for (const std::string& old : replaced) {
    if (running->count(old)) clauses.push_back(wg_remove_clause(old));
  }
  if (reset_first && running->count(key)) clauses.push_back(wg_remove_clause(key));
  // A removal and a new set of the same key go in separate calls, so the peer is made anew.
  wireguard::WgPeerOwners owners;
  for (const std::string& old : replaced) owners.emplace(old, username);
  owners.emplace(key, username);
  if (!clauses.empty()) wg_set_peers(iface, clauses, owners);
  wg_set_peers(iface, {wg_set_clause(key, allowed_ips)});
  return fmt::format("{}: peer of {} set", iface, username);
}

size_t wg_remove_user_peers(const std::string& iface, const std::string& username,
                            const std::string& key) {
  auto guard = lock_wg_iface(iface);
  if (!has_conf(iface)) return 0;
  WgLoadedConf loaded = wg_load_conf(iface);
  WgConfFile conf = loaded.conf;
  std::set<std::string> removed;
  std::erase_if(conf.peers, [&](const WgPeerSection& section) {
    if (!belongs(section, username, key)) return false;
    if (!section.public_key.empty()) removed.insert(section.public_key);
    return true;
  });
  if (removed.empty()) return 0;
  const wireguard::WgPeerOwners owners = wg_conf_owners(loaded.conf);
  wg_save_conf(iface, loaded, conf);
  if (auto running = wg_running_peers(iface)) {
    std::vector<WgClause> clauses;
    wireguard::WgPeerOwners leaving;
    for (const std::string& gone : removed) {
      if (!running->count(gone)) continue;
      clauses.push_back(wg_remove_clause(gone));
      auto owner = owners.find(gone);
      leaving.emplace(gone, owner != owners.end() ? owner->second : username);
    }
    if (!clauses.empty()) wg_set_peers(iface, clauses, leaving);
  }
  return removed.size();
}

size_t wg_reset_user_peers(const std::string& iface, const std::string& username,
                           const std::string& key) {
  auto guard = lock_wg_iface(iface);
  if (!has_conf(iface)) return 0;
  WgLoadedConf loaded = wg_load_conf(iface);
  auto running = wg_running_peers(iface);
  if (!running) return 0;
  std::vector<WgClause> removals, sets;
  std::set<std::string> seen;
  for (const WgPeerSection& section : loaded.conf.peers) {
    if (!belongs(section, username, key) || section.public_key.empty() ||
        !running->count(section.public_key) || !seen.insert(section.public_key).second) {
      continue;
    }
    removals.push_back(wg_remove_clause(section.public_key));
    sets.push_back(wg_set_clause(section.public_key, section.allowed_ips));
  }
  if (removals.empty()) return 0;
  // Made anew: what each moved so far is counted first.
  wg_set_peers(iface, removals, wg_conf_owners(loaded.conf));
  wg_set_peers(iface, sets);
  return removals.size();
}

}  // namespace tarvo::agent
