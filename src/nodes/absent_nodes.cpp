#include "nodes/absent_nodes.hpp"

#include <exception>

#include "base/log.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/ssh.hpp"

namespace tarvo::nodes {

void keep_for_absent_nodes(db::Database& db, const std::vector<std::string>& usernames,
                           const std::vector<std::string>& kinds) {
  if (usernames.empty() || kinds.empty()) return;
  try {
    std::vector<std::string> addresses;
    {
      db::UnitOfWork uow(db);
      for (const core::Node& node : core::nodes().select_columns(
               uow, {"id", "ip_address", "status"},
               "WHERE status IS NULL OR (status <> :online AND status <> :deleting)",
               {{"online", std::string("online")}, {"deleting", std::string("deleting")}})) {
        std::string address = get_node_agent_ip(node);
        if (!address.empty()) addresses.push_back(std::move(address));
      }
    }
    if (addresses.empty()) return;
    std::vector<MissedCommand> missed;
    missed.reserve(usernames.size() * kinds.size());
    for (const std::string& username : usernames) {
      for (const std::string& kind : kinds) missed.emplace_back(username, kind);
    }
    for (const std::string& address : addresses) keep_missed_commands(address, missed);
  } catch (const std::exception& e) {
    log::error("The change of {} users was not kept for the nodes that are not online: {}",
               usernames.size(), e.what());
  }
}

}  // namespace tarvo::nodes
