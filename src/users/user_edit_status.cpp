/*
 * Stores the staged user, then derives from it whether the user is enabled.
 */
#include "users/user_edit_steps.hpp"

namespace tarvo::users {

void edit_status_and_store(EditRun& run) {
  store_staged(run);
  run.is_user_enabled_now = !run.user.disable_reason && !run.user.disabled_until;
}

}  // namespace tarvo::users
