/*
 * The allowed-nodes step of a user edit leaves the run unchanged.
 */
#include "users/user_edit_steps.hpp"

namespace tarvo::users {

void edit_allowed_nodes(EditRun&) {}

}  // namespace tarvo::users
