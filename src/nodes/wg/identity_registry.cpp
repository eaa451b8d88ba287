#include "nodes/wg/identity_registry.hpp"

#include <exception>
#include <mutex>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"

namespace tarvo::nodes {
namespace {

std::mutex g_ready_lock;
bool g_table_ready = false;

using Identity = core::WgServerIdentity;

std::optional<Identity> newest_of_node(db::UnitOfWork& uow, int64_t node_id,
                                       const std::string& iface) {
  return core::wg_server_identities().first(
      uow, "WHERE node_id = :node AND iface = :iface ORDER BY id DESC",
      {{"node", node_id}, {"iface", iface}});
}

std::optional<Identity> find_and_rebind(db::Database& db, const core::Node& node,
                                        const std::string& iface) {
  db::UnitOfWork uow(db);
  bool changed = false;
  std::optional<Identity> row = newest_of_node(uow, node.id, iface);
  if (!row) {
    auto candidates = core::wg_server_identities().select(
        uow, "WHERE ip_address = :ip AND iface = :iface ORDER BY id DESC",
        {{"ip", node.ip_address}, {"iface", iface}});
    for (auto& candidate : candidates) {
      bool orphan =
          !candidate.node_id || !core::nodes().get(uow, static_cast<int64_t>(*candidate.node_id));
      if (!orphan) continue;
      candidate.node_id = static_cast<int>(node.id);
      candidate.applied_at.reset();
      row = std::move(candidate);
      changed = true;
      break;
    }
  }
  if (!row) return std::nullopt;
  if (row->ip_address != node.ip_address) {
    row->ip_address = node.ip_address;
    changed = true;
  }
  if (changed) {
    core::wg_server_identities().update(uow, *row);
    uow.commit();
  }
  return row;
}

}  // namespace

bool wg_identity_table_ready(db::Database& db) {
  std::lock_guard lock(g_ready_lock);
  if (g_table_ready) return true;
  try {
    db::create_all(db, {&core::wg_server_identity_table()});
    g_table_ready = true;
  } catch (const std::exception&) {
    return false;
  }
  return true;
}

void reset_wg_identity_table_ready() {
  std::lock_guard lock(g_ready_lock);
  g_table_ready = false;
}

std::optional<Identity> wg_node_identity_lookup(db::Database& db, const core::Node& node,
                                                const std::string& iface) {
  if (!wg_identity_table_ready(db)) return std::nullopt;
  try {
    db::UnitOfWork uow(db);
    return newest_of_node(uow, node.id, iface);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Identity> wg_node_identity_row_or_throw(db::Database& db, const core::Node& node,
                                                      const std::string& iface) {
  if (!wg_identity_table_ready(db)) return std::nullopt;
  return find_and_rebind(db, node, iface);
}

std::optional<Identity> wg_node_identity_row(db::Database& db, const core::Node& node,
                                             const std::string& iface) {
  try {
    return wg_node_identity_row_or_throw(db, node, iface);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

std::optional<Identity> wg_node_identity_create(db::Database& db, const core::Node& node,
                                                const std::string& iface,
                                                const std::string& private_key,
                                                const std::string& public_key,
                                                const std::string& origin) {
  try {
    db::UnitOfWork uow(db);
    Identity row;
    row.node_id = static_cast<int>(node.id);
    row.ip_address = node.ip_address;
    row.iface = iface;
    row.private_key = private_key;
    row.public_key = public_key;
    row.origin = origin;
    core::wg_server_identities().insert(uow, row);
    uow.commit();
    return row;
  } catch (const std::exception& e) {
    log::error("[WG-Identity] could not register {} key for node {}: {}", log::shown(iface),
               log::shown(node.name.empty() ? "?" : node.name), e.what());
    return std::nullopt;
  }
}

void wg_node_identity_mark_applied(db::Database& db, Identity& row) {
  try {
    timeutil::DateTime now = timeutil::now_local();
    db::UnitOfWork uow(db);
    db::execute(uow,
                "UPDATE wg_server_identity SET applied_at = :applied, updated_at = :updated "
                "WHERE id = :id",
                {{"applied", now}, {"updated", now}, {"id", row.id}});
    uow.commit();
    row.applied_at = now;
  } catch (const std::exception&) {
  }
}

}  // namespace tarvo::nodes
