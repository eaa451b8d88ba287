#pragma once
// The extra WireGuard instances a user's downloads offer: those the user's allowed_wg_instances
// list names (wg1 left out), active, in the list's order, each with the user's credentials there
// made sure of in the caller's unit of work (not committed).
#include <vector>

#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/database.hpp"

namespace tarvo::web {

// A stored list that is not a JSON list offers none (named in the log once); an instance whose
// credentials cannot be made is left out.
std::vector<core::WireGuardInstance> usable_wg_instances(db::UnitOfWork& uow, core::User& user);

}  // namespace tarvo::web
