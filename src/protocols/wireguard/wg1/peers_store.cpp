#include "protocols/wireguard/wg1/peers_store.hpp"

#include <sys/stat.h>

#include <atomic>
#include <exception>
#include <filesystem>
#include <memory>
#include <optional>
#include <system_error>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "nodes/wg/base_config.hpp"
#include "nodes/wg/folder.hpp"
#include "protocols/wireguard/instances/files.hpp"
#include "protocols/wireguard/temp_blocks.hpp"

namespace tarvo::wireguard {
namespace {

// Held by a rebuild from the load of the store to the rename of wg1.conf.
std::mutex g_rebuild_lock;

// The store as last read or written by this process, with the text it was read from or
// written as. Reading the file is cheap and parsing it is not: a file that still holds the same
// text is not parsed again, so a rebuild right after a local change, and the sync cycle after
// it, get the store for the price of a read.
std::mutex g_cache_lock;
std::string g_cached_text;
std::shared_ptr<const pyjson::Json> g_cached_store;

std::atomic<std::uint64_t> g_store_saves{0};

void remember(std::string text, std::shared_ptr<const pyjson::Json> store) {
  std::lock_guard lock(g_cache_lock);
  g_cached_text = std::move(text);
  g_cached_store = std::move(store);
}

std::shared_ptr<const pyjson::Json> cached(const std::string& text) {
  std::lock_guard lock(g_cache_lock);
  return g_cached_store && g_cached_text == text ? g_cached_store : nullptr;
}

bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(paths::real(path), ec);
}

// Logs a store that cannot be used, keeps a copy of its bytes beside it (when they can be read
// and differ from the last copy) and throws.
[[noreturn]] void refuse_store(const std::string& reason, const std::optional<std::string>& bytes) {
  std::string kept = "no copy could be made";
  if (bytes) {
    try {
      std::optional<std::string> previous =
          files::read_own(WG1_PEERS_DB_CORRUPT_COPY, files::OWN_STORE_LIMIT);
      if (previous != bytes) nodes::replace_wg_file(WG1_PEERS_DB_CORRUPT_COPY, *bytes, 0600);
      kept = std::string("a copy is kept at ") + WG1_PEERS_DB_CORRUPT_COPY;
    } catch (const std::exception& e) {
      kept = std::string("no copy could be made: ") + e.what();
    }
  }
  std::string message =
      std::string("wg1 peers store ") + WG1_PEERS_DB + " cannot be used: " + reason;
  log::error("{}; nothing is saved over it or built from it, {}", message, kept);
  throw Wg1StoreError(message);
}

}  // namespace

std::recursive_mutex& wg1_local_db_lock() {
  static std::recursive_mutex lock;
  return lock;
}

void wg1_ensure_dirs() {
  nodes::ensure_wg_dir();
  if (!exists(WG1_PEERS_DB)) files::replace(WG1_PEERS_DB, "{}", 0600);
}

void wg1_safe_mkdir(const std::string& path) {
  try {
    files::ensure_dir(path, 0755);
  } catch (const std::exception&) {
  }
}

// The store, shared with the cache (never changed in place).
std::shared_ptr<const pyjson::Json> load_shared() {
  wg1_ensure_dirs();
  std::optional<std::string> bytes;
  try {
    bytes = files::read_own(WG1_PEERS_DB, files::OWN_STORE_LIMIT);
  } catch (const std::exception& e) {
    refuse_store(e.what(), std::nullopt);
  }
  if (!bytes) return std::make_shared<const pyjson::Json>(pyjson::Json::object());
  if (auto hit = cached(*bytes)) return hit;
  pyjson::Json value;
  try {
    value = pyjson::loads(*bytes);
  } catch (const std::exception& e) {
    refuse_store(std::string("not JSON: ") + e.what(), bytes);
  }
  if (!value.is_object()) refuse_store("its top level is not a JSON object", bytes);
  auto shared = std::make_shared<const pyjson::Json>(std::move(value));
  remember(std::move(*bytes), shared);
  return shared;
}

pyjson::Json wg1_load_peers() {
  return *load_shared();
}

std::shared_ptr<const pyjson::Json> wg1_peers_view() {
  return load_shared();
}

std::optional<std::string> wg1_unready_reason() {
  if (!exists(WG1_BASE))
    return "WireGuard is not set up on the main server (it has no wg1_base.conf)";
  try {
    load_shared();
  } catch (const std::exception&) {
    return "the main server's wg1 peer store cannot be read (the panel's log says why)";
  }
  return std::nullopt;
}

std::uint64_t wg1_store_generation() {
  return g_store_saves.load();
}

bool wg1_save_peers(const pyjson::Json& peers) {
  wg1_ensure_dirs();
  std::string text = pyjson::dumps(peers);
  files::replace(WG1_PEERS_DB, text, 0600);
  ++g_store_saves;
  // Text that was not valid UTF-8 is written with replacement characters: such a store is
  // left to the next read to parse (and so is anything but an object, which reads refuse).
  if (peers.is_object() && text.find("\\ufffd") == std::string::npos)
    remember(std::move(text), std::make_shared<const pyjson::Json>(peers));
  return true;
}

std::string wg1_render_conf(std::string_view base, const pyjson::Json& peers, double now) {
  std::string out = pytext::rstrip(base);
  out += "\n\n";
  out.reserve(out.size() + peers.size() * 110);
  for (const auto& [name, entry] : peers.items()) {
    if (!entry.is_object()) {
      throw std::runtime_error("wg1 peers store entry '" + name + "' is not an object");
    }
    auto member = [&entry = entry](const char* key) {
      auto it = entry.find(key);
      return it == entry.end() ? std::string() : pytext::strip(pytext::str(*it));
    };
    std::string key = member("public_key");
    std::string address = member("allowed_ip");
    if (key.empty() || address.empty()) continue;
    if (wg_peer_refused(WG1_IFACE, name, key, address)) continue;
    if (wg_peer_blocked(WG1_IFACE, key, now)) continue;
    address = wg_host_prefix(address);
    out += "[Peer]\nPublicKey = ";
    out += key;
    out += "\nAllowedIPs = ";
    out += address;
    out += "\n\n";
  }
  return out;
}

bool wg1_build_conf_from_db() {
  std::lock_guard lock(g_rebuild_lock);
  if (!exists(WG1_BASE)) return false;
  nodes::wg_base_follow_key(WG1_IFACE);
  std::shared_ptr<const pyjson::Json> peers = load_shared();
  std::optional<std::string> base = files::read(WG1_BASE);
  if (!base) throw std::runtime_error(std::string(WG1_BASE) + " disappeared during the rebuild");
  std::string text = wg1_render_conf(pytext::universal_newlines(*base), *peers, timeutil::now());
  nodes::replace_wg_file(WG1_CONF, text, 0600);
  return true;
}

}  // namespace tarvo::wireguard
