#include "agent/wg_commands.hpp"

#include <cctype>
#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <stdexcept>
#include <string>
#include <system_error>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "agent/command_reply.hpp"
#include "agent/status.hpp"
#include "agent/wg_conf.hpp"
#include "agent/wg_user_peers.hpp"
#include "base/crypto.hpp"
#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/safe_names.hpp"
#include "protocols/wireguard/peer_ends.hpp"

namespace tarvo::agent {
namespace {

using pyjson::Json;

std::string wg_path(const std::string& iface, std::string_view suffix) {
  return std::string(WG_DIR) + "/" + iface + std::string(suffix);
}

std::string unit_of(const std::string& iface) {
  return "wg-quick@" + iface;
}

// ---- fields ----

std::string text_field(const Json& command, const char* name) {
  auto it = command.find(name);
  if (it == command.end() || !it->is_string()) fail(fmt::format("\"{}\" must be text", name));
  return it->get<std::string>();
}

std::string instance_field(const Json& command) {
  std::string name = text_field(command, "instance");
  if (!wg_iface_ok(name)) fail("Invalid instance name");
  return name;
}

std::string key_field(const Json& value, const std::string& who) {
  auto it = value.find("public_key");
  std::string key =
      it != value.end() && it->is_string() ? pytext::strip(it->get<std::string>()) : "";
  if (!crypto::is_valid_wg_key(key)) fail(who + "invalid public key");
  return key;
}

std::vector<std::string> allowed_ips_field(const Json& value, const std::string& who) {
  std::string text;
  for (const char* name : {"allowed_ips", "allowed_ip"}) {
    auto it = value.find(name);
    if (it != value.end() && it->is_string() && !it->get<std::string>().empty()) {
      text = it->get<std::string>();
      break;
    }
  }
  auto items = wg_parse_allowed_ips(text);
  if (!items) fail(who + "invalid allowed IPs");
  return std::move(*items);
}

bool remove_unknown_field(const Json& command) {
  auto it = command.find("remove_unknown");
  if (it == command.end() || it->is_null()) return false;
  if (!it->is_boolean()) fail("\"remove_unknown\" must be true or false");
  return it->get<bool>();
}

struct Peer {
  std::string public_key;
  std::vector<std::string> allowed_ips;
  std::string owner;  // the entry's user name when it is a safe one, else ""
};

// The user an entry names, for the peer's owner line: a name that is not safe names nobody.
std::string owner_field(const Json& entry) {
  auto it = entry.find("username");
  if (it == entry.end() || !it->is_string()) return "";
  std::string name = it->get<std::string>();
  return core::is_safe_username(name) ? name : "";
}

// A list entry that names no key or no address: a user the panel has not given a peer yet.
bool is_unassigned(const Json& entry) {
  auto unset = [&entry](const char* name) {
    auto it = entry.find(name);
    return it == entry.end() || it->is_null() ||
           (it->is_string() && pytext::strip(it->get<std::string>()).empty());
  };
  return unset("public_key") || (unset("allowed_ips") && unset("allowed_ip"));
}

// The peers of a list; entries without a key or an address are passed over (counted in
// `skipped`), any other value that is not valid fails the command.
std::vector<Peer> peers_field(const Json& command, size_t& skipped) {
  auto it = command.find("peers");
  if (it == command.end() || !it->is_array()) fail("\"peers\" must be a list");
  std::vector<Peer> peers;
  std::set<std::string> keys;
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& entry = (*it)[i];
    if (!entry.is_object()) fail(fmt::format("Peer {} is not an object", i + 1));
    if (is_unassigned(entry)) {
      ++skipped;
      continue;
    }
    auto name = entry.find("username");
    std::string who = name != entry.end() && name->is_string()
                          ? fmt::format("Peer {}: ", name->get<std::string>())
                          : fmt::format("Peer {}: ", i + 1);
    Peer peer{key_field(entry, who), allowed_ips_field(entry, who), owner_field(entry)};
    if (!keys.insert(peer.public_key).second) fail(who + "public key listed twice");
    peers.push_back(std::move(peer));
  }
  return peers;
}

// ---- commands run ----

proc::Result run(const std::vector<std::string>& argv, std::optional<std::string> input = {}) {
  return proc::run(argv, {.input = std::move(input), .timeout = WG_COMMAND_TIMEOUT});
}

std::string reason(const proc::Result& result) {
  if (!result.error.empty()) return result.error;
  std::string err = pytext::strip(result.err);
  if (!err.empty()) return err;
  return fmt::format("exit status {}", result.exit_code);
}

void run_checked(const std::vector<std::string>& argv, const std::string& what) {
  proc::Result result = run(argv);
  if (!result.ok()) fail(what + ": " + reason(result));
}

// The peers of the running interface; nothing when it does not run (`wg show` ends with an
// error status). A `wg` that cannot be run, does not answer in time or dies fails the command.
std::optional<std::set<std::string>> running_peers(const std::string& iface) {
  proc::Result result = run({"wg", "show", iface, "peers"});
  if (!result.started || result.timed_out || result.exit_code < 0) {
    fail("wg show failed: " + reason(result));
  }
  if (result.exit_code != 0) return std::nullopt;
  std::set<std::string> keys;
  size_t pos = 0;
  while (pos < result.out.size()) {
    size_t end = result.out.find('\n', pos);
    if (end == std::string::npos) end = result.out.size();
    std::string key = pytext::strip(std::string_view(result.out).substr(pos, end - pos));
    if (!key.empty()) keys.insert(std::move(key));
    pos = end + 1;
  }
  return keys;
}

using Clause = WgClause;

Clause set_clause(const std::string& key, const std::vector<std::string>& allowed_ips) {
  std::string list;
  for (const std::string& item : allowed_ips) list += (list.empty() ? "" : ",") + item;
  return {"peer", key, "allowed-ips", list};
}

Clause remove_clause(const std::string& key) {
  return {"peer", key, "remove"};
}

bool is_removal(const Clause& clause) {
  return clause.size() == 3 && clause[0] == "peer" && clause[2] == "remove";
}

// The peers that `owners` names among those a call removes are counted to their last byte as
// they go (protocols/wireguard/peer_ends.hpp): the node's own records, which its status hands
// to the panel.
void wg_set(const std::string& iface, const std::vector<Clause>& clauses,
            const wireguard::WgPeerOwners& owners = {}) {
  for (size_t start = 0; start < clauses.size(); start += WG_SET_PEERS_PER_CALL) {
    std::vector<std::string> argv{"wg", "set", iface};
    wireguard::WgPeerOwners leaving;
    size_t end = std::min(clauses.size(), start + WG_SET_PEERS_PER_CALL);
    for (size_t i = start; i < end; ++i) {
      argv.insert(argv.end(), clauses[i].begin(), clauses[i].end());
      if (!is_removal(clauses[i])) continue;
      if (auto owner = owners.find(clauses[i][1]); owner != owners.end()) leaving.insert(*owner);
    }
    wireguard::run_counting_wg_peers(iface, leaving, [&] {
      run_checked(argv, "wg set failed (the configuration file is saved)");
      return true;
    });
  }
}

// ---- the configuration file ----

using LoadedConf = WgLoadedConf;

LoadedConf load_conf(const std::string& iface) {
  if (auto text = files::read(wg_path(iface, ".conf"))) return {wg_parse_conf(*text), *text};
  auto base = files::read(wg_path(iface, "_base.conf"));
  if (base && !pytext::strip(*base).empty()) {
    WgConfFile conf = wg_parse_conf(*base);
    conf.peers.clear();
    return {std::move(conf), ""};
  }
  fail(fmt::format("{} is not set up on this node: there is no {}.conf", iface, iface));
}

void save_conf(const std::string& iface, const LoadedConf& loaded, const WgConfFile& conf) {
  std::string text = wg_render_conf(conf);
  if (text != loaded.text) files::replace(wg_path(iface, ".conf"), text, 0600);
}

// ---- the commands ----

Json sync_peers(const std::string& iface, const Json& command) {
  size_t skipped = 0;
  const std::vector<Peer> peers = peers_field(command, skipped);
  const bool remove_unknown = remove_unknown_field(command);
  const std::string note =
      skipped ? fmt::format(" ({} entries without a key or address passed over)", skipped) : "";
  auto guard = lock_wg_iface(iface);
  LoadedConf loaded = load_conf(iface);
  // With remove_unknown the sections follow the list sent; without it every earlier section
  // stays where it is and new peers come after them. A peer that stays keeps its other lines.
  std::vector<WgPeerSection> sections;
  std::map<std::string, size_t> index;  // public key -> position in sections
  std::map<std::string, const WgPeerSection*> earlier;
  for (const WgPeerSection& section : loaded.conf.peers) {
    if (remove_unknown) {
      if (!section.public_key.empty()) earlier.emplace(section.public_key, &section);
      continue;
    }
    if (!section.public_key.empty()) index.emplace(section.public_key, sections.size());
    sections.push_back(section);
  }
  std::set<std::string> wanted;
  for (const Peer& peer : peers) {
    wanted.insert(peer.public_key);
    auto at = index.find(peer.public_key);
    if (at == index.end()) {
      auto it = earlier.find(peer.public_key);
      at = index.emplace(peer.public_key, sections.size()).first;
      sections.push_back(it != earlier.end() ? *it->second
                                             : WgPeerSection{.public_key = peer.public_key});
    }
    sections[at->second].allowed_ips = peer.allowed_ips;
    if (!peer.owner.empty()) wg_set_section_owner(sections[at->second], peer.owner);
  }
  WgConfFile conf{.interface_text = loaded.conf.interface_text, .peers = std::move(sections)};
  save_conf(iface, loaded, conf);

  auto running = running_peers(iface);
  if (!running) {
    return done(fmt::format("{}: {} peers saved; the interface is not running{}", iface,
                            peers.size(), note));
  }
  std::vector<Clause> clauses;
  size_t removed = 0;
  if (remove_unknown) {
    for (const std::string& key : *running) {
      if (!wanted.count(key)) {
        clauses.push_back(remove_clause(key));
        ++removed;
      }
    }
  }
  for (const Peer& peer : peers) clauses.push_back(set_clause(peer.public_key, peer.allowed_ips));
  wg_set(iface, clauses, wg_conf_owners(loaded.conf));
  return done(
      fmt::format("{}: {} peers applied, {} removed{}", iface, peers.size(), removed, note));
}

Json wg1_sync_peers(const Json& command) {
  return sync_peers(WG_PRIMARY_IFACE, command);
}

Json wg_instance_sync_peers(const Json& command) {
  std::string iface = instance_field(command);
  return sync_peers(iface, command);
}

Json wg_instance_peer_action(const Json& command) {
  std::string iface = instance_field(command);
  std::string action = text_field(command, "action");
  if (action != "add" && action != "delete") fail("Unknown action: " + action);
  std::string key = key_field(command, "");
  std::vector<std::string> allowed_ips;
  if (action == "add") allowed_ips = allowed_ips_field(command, "");

  auto guard = lock_wg_iface(iface);
  LoadedConf loaded = load_conf(iface);
  WgConfFile conf = loaded.conf;
  if (action == "add") {
    WgPeerSection* section = nullptr;
    for (WgPeerSection& kept : conf.peers) {
      if (kept.public_key == key) section = &kept;
    }
    if (!section) section = &conf.peers.emplace_back(WgPeerSection{.public_key = key});
    section->allowed_ips = allowed_ips;
    if (std::string owner = owner_field(command); !owner.empty()) {
      wg_set_section_owner(*section, owner);
    }
  } else {
    std::erase_if(conf.peers,
                  [&](const WgPeerSection& section) { return section.public_key == key; });
  }
  save_conf(iface, loaded, conf);

  auto running = running_peers(iface);
  if (!running) return done(fmt::format("{}: peer saved; the interface is not running", iface));
  if (action == "add") {
    wg_set(iface, {set_clause(key, allowed_ips)});
    return done(fmt::format("{}: peer added", iface));
  }
  if (running->count(key)) {
    wireguard::WgPeerOwners owners = wg_conf_owners(loaded.conf);
    if (std::string owner = owner_field(command); !owner.empty()) owners.try_emplace(key, owner);
    wg_set(iface, {remove_clause(key)}, owners);
  }
  return done(fmt::format("{}: peer removed", iface));
}

// The interface's private key: the one in <iface>_privatekey (its _publickey brought in line),
// else a new pair from the wg tools, stored in both files.
std::string ensure_keys(const std::string& iface) {
  const std::string private_path = wg_path(iface, "_privatekey");
  const std::string public_path = wg_path(iface, "_publickey");
  if (auto stored = files::read(private_path)) {
    std::string private_key = pytext::strip(*stored);
    std::string public_key = wg_public_of_private(private_key);
    if (public_key.empty()) fail(fmt::format("{}_privatekey holds no valid key", iface));
    auto stored_public = files::read(public_path);
    if (!stored_public || pytext::strip(*stored_public) != public_key) {
      files::replace(public_path, public_key + "\n", 0600);
    }
    return private_key;
  }
  proc::Result generated = run({"wg", "genkey"});
  if (!generated.ok()) fail("wg genkey failed: " + reason(generated));
  std::string private_key = pytext::strip(generated.out);
  if (!crypto::is_valid_wg_key(private_key)) fail("wg genkey gave no valid key");
  proc::Result derived = run({"wg", "pubkey"}, private_key + "\n");
  if (!derived.ok()) fail("wg pubkey failed: " + reason(derived));
  std::string public_key = pytext::strip(derived.out);
  if (!crypto::is_valid_wg_key(public_key)) fail("wg pubkey gave no valid key");
  files::replace(private_path, private_key + "\n", 0600);
  files::replace(public_path, public_key + "\n", 0600);
  log::info("Made a new key pair for {}", log::shown(iface));
  return private_key;
}

int port_field(const Json& command) {
  auto it = command.find("port");
  if (it == command.end() || !it->is_number_integer()) fail("\"port\" must be a whole number");
  auto port = it->get<long long>();
  if (port < 1 || port > 65535) fail("\"port\" must be 1 to 65535");
  return static_cast<int>(port);
}

// The interface of the default IPv4 route ("default via 192.0.2.1 dev eth0 ..."), the one the
// clients' traffic leaves by; nothing when there is none or its name is not a plain interface
// name (it goes into the NAT lines that wg-quick runs through a shell).
std::optional<std::string> outbound_interface() {
  proc::Result result = run({"ip", "-4", "route", "show", "default"});
  if (!result.ok()) return std::nullopt;
  std::vector<std::string> words;
  for (std::string_view rest = result.out; !rest.empty();) {
    size_t start = rest.find_first_not_of(" \t\n");
    if (start == std::string_view::npos) break;
    rest.remove_prefix(start);
    size_t end = rest.find_first_of(" \t\n");
    words.emplace_back(rest.substr(0, end));
    rest.remove_prefix(end == std::string_view::npos ? rest.size() : end);
  }
  for (size_t i = 0; i + 1 < words.size(); ++i) {
    if (words[i] != "dev") continue;
    const std::string& name = words[i + 1];
    bool plain = !name.empty() && name.size() <= 15;
    for (char c : name) {
      plain = plain && (std::isalnum(static_cast<unsigned char>(c)) || c == '_' || c == '-' ||
                        c == '.' || c == '@');
    }
    if (plain) return name;
    break;
  }
  return std::nullopt;
}

// Source NAT of the clients' subnet on the outbound interface while the interface is up, as the
// main server's instances have it; a rule left from an earlier run is not added twice.
std::string nat_lines(const std::string& network, const std::string& out) {
  return fmt::format(
      "PostUp = iptables -t nat -C POSTROUTING -s {0} -o {1} -j MASQUERADE 2>/dev/null || "
      "iptables -t nat -I POSTROUTING 1 -s {0} -o {1} -j MASQUERADE\n"
      "PostDown = iptables -t nat -D POSTROUTING -s {0} -o {1} -j MASQUERADE\n",
      network, out);
}

// IPv4 forwarding now and after a reboot (a line in /etc/sysctl.conf unless it names the
// setting already, in whatever form). Best effort.
void enable_ip_forward() {
  run({"sysctl", "-w", "net.ipv4.ip_forward=1"});
  try {
    auto conf = files::read("/etc/sysctl.conf");
    if (!conf || conf->find("net.ipv4.ip_forward") == std::string::npos) {
      files::append_line("/etc/sysctl.conf", "\nnet.ipv4.ip_forward=1");
    }
  } catch (const std::exception& e) {
    log::warning("Cannot make IPv4 forwarding permanent: {}", e.what());
  }
}

Json wg_instance_provision(const Json& command) {
  std::string iface = instance_field(command);
  int port = port_field(command);
  std::string subnet_text = text_field(command, "subnet");
  auto subnet = wg_parse_ipv4_subnet(subnet_text);
  if (!subnet) fail("\"subnet\" must be an IPv4 network in CIDR form");
  if (subnet->prefix > 30) fail("\"subnet\" is too small for a server and its clients");

  auto guard = lock_wg_iface(iface);
  files::ensure_dir(WG_DIR, 0700);
  std::string private_key = ensure_keys(iface);
  std::string interface_text = fmt::format(
      "[Interface]\nAddress = {}\nListenPort = {}\nPrivateKey = {}\nSaveConfig = false\n",
      subnet->first_host_cidr(), port, private_key);
  if (auto out = outbound_interface()) {
    interface_text += nat_lines(subnet->network_cidr(), *out);
  } else {
    log::warning("{}: no default route found; clients will reach only this node",
                 log::shown(iface));
  }
  enable_ip_forward();

  auto earlier = files::read(wg_path(iface, ".conf"));
  WgConfFile conf = earlier ? wg_parse_conf(*earlier) : WgConfFile{};
  bool replaced = earlier && pytext::rstrip(conf.interface_text) != pytext::rstrip(interface_text);
  conf.interface_text = interface_text;
  std::string text = wg_render_conf(conf);
  if (!earlier || text != *earlier) files::replace(wg_path(iface, ".conf"), text, 0600);

  const std::string unit = unit_of(iface);
  if (replaced) {
    run_checked({"systemctl", "enable", unit}, "systemctl enable " + unit + " failed");
    // The peers are made anew with the interface: what each moved is counted first.
    wireguard::run_counting_wg_peers(
        iface, wg_conf_owners(conf),
        [&] {
          run_checked({"systemctl", "restart", unit}, "systemctl restart " + unit + " failed");
          return true;
        },
        wireguard::WgPeerRead::running);
  } else {
    run_checked({"systemctl", "enable", "--now", unit},
                "systemctl enable --now " + unit + " failed");
  }
  log::info("Provisioned {} on UDP port {}", log::shown(iface), port);
  return done(fmt::format("{} is up on UDP port {}", iface, port));
}

Json wg_instance_remove(const Json& command) {
  std::string iface = instance_field(command);
  auto guard = lock_wg_iface(iface);
  const std::string unit = unit_of(iface);
  // The peers end with the interface: what each moved is counted first.
  wireguard::WgPeerOwners owners;
  if (auto text = files::read(wg_path(iface, ".conf")))
    owners = wg_conf_owners(wg_parse_conf(*text));
  wireguard::run_counting_wg_peers(
      iface, owners,
      [&] {
        run_checked({"systemctl", "disable", "--now", unit},
                    "systemctl disable --now " + unit + " failed");
        return true;
      },
      wireguard::WgPeerRead::running);
  std::error_code error;
  std::filesystem::remove(paths::real(wg_path(iface, ".conf")), error);
  if (error) fail(fmt::format("Cannot remove {}.conf: {}", iface, error.message()));
  log::info("Removed {}", log::shown(iface));
  return done(fmt::format("{} is stopped and removed", iface));
}

}  // namespace

exec::KeyLocks::Guard lock_wg_iface(const std::string& iface) {
  // One lock per interface, so that the file and the running interface see the commands in
  // the same order. It is held across the subprocesses on purpose; each has a time limit.
  static exec::KeyLocks locks;
  return locks.lock(iface);
}

WgLoadedConf wg_load_conf(const std::string& iface) {
  return load_conf(iface);
}

void wg_save_conf(const std::string& iface, const WgLoadedConf& loaded, const WgConfFile& conf) {
  save_conf(iface, loaded, conf);
}

std::optional<std::set<std::string>> wg_running_peers(const std::string& iface) {
  return running_peers(iface);
}

WgClause wg_set_clause(const std::string& key, const std::vector<std::string>& allowed_ips) {
  return set_clause(key, allowed_ips);
}

WgClause wg_remove_clause(const std::string& key) {
  return remove_clause(key);
}

void wg_set_peers(const std::string& iface, const std::vector<WgClause>& clauses,
                  const wireguard::WgPeerOwners& owners) {
  wg_set(iface, clauses, owners);
}

void add_wireguard_commands(CommandRegistry& registry) {
  registry.add("wg1_sync_peers", wg1_sync_peers);
  registry.add("wg_instance_sync_peers", wg_instance_sync_peers);
  registry.add("wg_instance_peer_action", wg_instance_peer_action);
  registry.add("wg_instance_provision", wg_instance_provision);
  registry.add("wg_instance_remove", wg_instance_remove);
}

}  // namespace tarvo::agent
