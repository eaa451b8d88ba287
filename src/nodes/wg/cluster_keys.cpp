#include "nodes/wg/cluster_keys.hpp"

#include <exception>

#include "base/files.hpp"
#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "nodes/wg/folder.hpp"
#include "nodes/wg/identity_registry.hpp"

namespace tarvo::nodes {
namespace {

// The newest "shared" row of the interface, when its pair is consistent.
std::optional<WgKeyPair> registry_pair(db::Database& db, const std::string& iface) {
  try {
    if (!wg_identity_table_ready(db)) return std::nullopt;
    db::UnitOfWork uow(db);
    auto row = core::wg_server_identities().first(
        uow, "WHERE iface = :iface AND origin = :origin ORDER BY id DESC",
        {{"iface", iface}, {"origin", std::string(ORIGIN_SHARED)}});
    if (!row || !wg_key_matches(row->private_key, row->public_key)) return std::nullopt;
    return WgKeyPair{row->private_key, row->public_key};
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

}  // namespace

std::recursive_mutex& wg_identity_lock() {
  static std::recursive_mutex lock;
  return lock;
}

WgKeyPair wg_cluster_keypair(db::Database& db, const std::string& iface) {
  if (!wg_iface_name_ok(iface)) return {};
  const std::string private_path = wg_private_key_path(iface);
  const std::string public_path = wg_public_key_path(iface);
  std::lock_guard lock(wg_identity_lock());

  std::string stored = read_wg_key_file(private_path).value_or("");
  if (auto derived = wg_key_public_from_private(stored)) {
    if (read_wg_key_file(public_path).value_or("") != *derived) {
      try {
        replace_wg_file(public_path, *derived + "\n", 0600);
      } catch (const std::exception&) {
      }
    }
    return WgKeyPair{stored, derived};
  }
  if (!stored.empty()) return {};

  WgKeyPair pair;
  if (auto from_registry = registry_pair(db, iface)) {
    pair = *from_registry;
  } else {
    pair = wg_key_generate();
  }
  if (pair.empty()) return {};
  try {
    replace_wg_file(private_path, *pair.private_key + "\n", 0600);
    replace_wg_file(public_path, *pair.public_key + "\n", 0600);
  } catch (const std::exception& e) {
    log::error("[WG-Identity] could not store the shared {} key on this server: {}",
               log::shown(iface), e.what());
    return {};
  }
  return pair;
}

}  // namespace tarvo::nodes
