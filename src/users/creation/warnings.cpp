/*
 * Gathers the warning texts for users just made: it picks those that need a wg1 peer, asks why wg1
 * is unready only if there are some, and then appends the texts about unreached nodes. A failed
 * user lookup is logged and yields no setup warning, so the node part still runs.
 */
#include "users/creation/warnings.hpp"

#include <exception>
#include <optional>

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "users/status.hpp"
#include "users/unreached_nodes.hpp"

namespace tarvo::users {
namespace {

// The names among `created` whose rows have wg1 on and are in service.
std::vector<std::string> wg1_users(db::Database& db, const std::vector<std::string>& created) {
  std::vector<std::string> out;
  // Without names there is nothing to look up, and the query below would get an empty IN list.
  if (created.empty()) return out;
  db::UnitOfWork uow(db);
  db::Params params;
  const std::string names = db::in_list("u", created, params);
  for (const core::User& row :
       core::users().select(uow, "WHERE username IN (" + names + ") ORDER BY id", params)) {
    if (row.enable_wg1 && is_user_active(row)) out.push_back(row.username);
  }
  return out;
}

}  // namespace

std::vector<std::string> creation_setup_warnings(db::Database& db,
                                                 const std::vector<std::string>& created) {
  std::vector<std::string> names;
  try {
    names = wg1_users(db, created);
  } catch (const std::exception& e) {
    log::error("The new users' WireGuard could not be looked at: {}", e.what());
    return {};
  }
  if (names.empty()) return {};
  std::optional<std::string> why = wireguard::wg1_unready_reason();
  if (!why) return {};
  // One name is given in full; three become "the 3 new users", so the text stays short however
  // many were made.
  const std::string whom =
      names.size() == 1 ? names.front() : "the " + std::to_string(names.size()) + " new users";
  return {"WireGuard was not set up for " + whom + ": " + *why};
}

std::vector<std::string> creation_warnings(db::Database& db, httpclient::Client& client,
                                           const std::vector<std::string>& created,
                                           const NodeViewer& viewer) {
  std::vector<std::string> warnings = creation_setup_warnings(db, created);
  for (std::string& warning : unreached_node_warnings(db, client, created, viewer)) {
    warnings.push_back(std::move(warning));
  }
  return warnings;
}

}  // namespace tarvo::users
