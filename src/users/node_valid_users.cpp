#include "users/node_valid_users.hpp"

#include <algorithm>
#include <iterator>

#include "db/model.hpp"
#include "nodes/target_nodes.hpp"

namespace tarvo::users {
namespace {

constexpr const char* kValid =
    "WHERE disabled_until IS NULL AND (expiry_date IS NULL OR expiry_date > :now)";
constexpr std::size_t kNamesPerQuery = 500;

}  // namespace

std::vector<core::User> read_node_valid_users(db::UnitOfWork& uow, const timeutil::DateTime& now) {
  return core::users().select_columns(uow, node_valid_user_columns(), kValid, {{"now", now}});
}

std::vector<core::User> read_node_valid_users(db::UnitOfWork& uow, const timeutil::DateTime& now,
                                              const NameSet& names) {
  std::vector<core::User> found;
  std::vector<std::string> all(names.begin(), names.end());
  for (std::size_t first = 0; first < all.size(); first += kNamesPerQuery) {
    std::vector<std::string> chunk(all.begin() + first,
                                   all.begin() + std::min(all.size(), first + kNamesPerQuery));
    db::Params params = {{"now", now}};
    std::string in = db::in_list("n", chunk, params);
    std::vector<core::User> rows =
        core::users().select_columns(uow, node_valid_user_columns(),
                                     std::string(kValid) + " AND username IN (" + in + ")", params);
    std::move(rows.begin(), rows.end(), std::back_inserter(found));
  }
  return found;
}

NodeWantedNames node_wanted_names(const std::vector<core::User>& users, int64_t node_id) {
  NodeWantedNames wanted;
  for (const core::User& user : users) {
    if (!nodes::parse_allowed_node_ids(user.allowed_nodes).contains(node_id)) continue;
    if (user.enable_openvpn) wanted.ovpn.insert(user.username);
    if (user.enable_l2tp) wanted.l2tp.insert(user.username);
    if (user.enable_cisco) wanted.cisco.insert(user.username);
  }
  return wanted;
}

}  // namespace tarvo::users
