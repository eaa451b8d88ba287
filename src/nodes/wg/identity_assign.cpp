#include "nodes/wg/identity_assign.hpp"

#include <chrono>
#include <exception>
#include <mutex>
#include <thread>

#include "base/log.hpp"
#include "nodes/wg/cluster_keys.hpp"
#include "nodes/wg/identity_registry.hpp"
#include "nodes/wg/keys.hpp"
#include "nodes/wg/remote_keys.hpp"

namespace tarvo::nodes {
namespace {

std::string node_name(const core::Node& node) {
  return node.name.empty() ? "?" : node.name;
}

}  // namespace

std::optional<core::WgServerIdentity> wg_node_identity_assign(db::Database& db,
                                                              const core::Node& node,
                                                              const std::string& iface) {
  if (!wg_iface_name_ok(iface)) return std::nullopt;
  if (!wg_identity_table_ready(db)) return std::nullopt;
  std::lock_guard lock(wg_identity_lock());
  if (auto row = wg_node_identity_row_or_throw(db, node, iface)) return row;
  WgKeyPair pair = wg_cluster_keypair(db, iface);
  if (pair.empty()) return std::nullopt;
  return wg_node_identity_create(db, node, iface, pair.private_key.value_or(""), *pair.public_key,
                                 ORIGIN_SHARED);
}

bool wg_node_identity_preseed(db::Database& db, const core::Node& node, const std::string& iface) {
  try {
    auto row = wg_node_identity_assign(db, node, iface);
    if (!row) return false;
    if (!wg_key_matches(row->private_key, row->public_key)) return false;
    std::string script =
        wg_fill_keys(WG_IDENTITY_PRESEED_SCRIPT, row->private_key, row->public_key);
    return wg_node_ssh_script(node, wg_script_prefix(iface) + script).has_value();
  } catch (const std::exception& e) {
    log::error("[WG-Identity] {} key pre-seed failed for node {}: {}", log::shown(iface),
               log::shown(node_name(node)), e.what());
    return false;
  }
}

bool wg_node_identity_setup(db::Database& db, const core::Node& node, const std::string& iface,
                            int attempts, const Sleeper& sleep) {
  try {
    auto row = wg_node_identity_assign(db, node, iface);
    if (!row) return false;
    for (int attempt = 0; attempt < attempts; ++attempt) {
      if (wg_node_identity_apply(node, *row)) {
        wg_node_identity_mark_applied(db, *row);
        return true;
      }
      if (attempt + 1 < attempts) {
        if (sleep) {
          sleep(WG_IDENTITY_SETUP_PAUSE_SECONDS);
        } else {
          std::this_thread::sleep_for(
              std::chrono::duration<double>(WG_IDENTITY_SETUP_PAUSE_SECONDS));
        }
      }
    }
    log::warning(
        "[WG-Identity] node {}: {} key not confirmed during setup; the periodic check will apply "
        "it",
        log::shown(node.name), log::shown(iface));
    return false;
  } catch (const std::exception& e) {
    log::error("[WG-Identity] {} setup failed for node {}: {}", log::shown(iface),
               log::shown(node_name(node)), e.what());
    return false;
  }
}

}  // namespace tarvo::nodes
