#include "web/users/wg_instances.hpp"

#include <optional>
#include <string>

#include "db/model.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "subscription/links.hpp"

namespace tarvo::web {

std::vector<core::WireGuardInstance> usable_wg_instances(db::UnitOfWork& uow, core::User& user) {
  std::vector<core::WireGuardInstance> out;
  for (const std::string& name : subscription::stored_name_list(
           {"user", user.id, user.username, "allowed_wg_instances"}, user.allowed_wg_instances)) {
    if (name == "wg1") continue;
    std::optional<core::WireGuardInstance> instance = core::wireguard_instances().first(
        uow, "WHERE name = :n AND is_active = :a", {{"n", name}, {"a", true}});
    if (!instance || !wireguard::ensure_user_wg_instance_credentials(uow, user, name)) continue;
    out.push_back(std::move(*instance));
  }
  return out;
}

}  // namespace tarvo::web
