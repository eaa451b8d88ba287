// What a stored user edit does on the servers. Nothing is applied yet: the main server and the
// nodes keep what they hold.
#include "users/user_edit_steps.hpp"

namespace tarvo::users {

std::optional<std::string> apply_locally(EditRun&) {
  return std::nullopt;
}

void remove_locally(EditRun&) {}

void propagate_to_nodes(EditRun&) {}

}  // namespace tarvo::users
