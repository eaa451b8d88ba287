/*
 * The limits step and the staged traffic reset leave the run unchanged.
 */
#include "users/user_edit_steps.hpp"

namespace tarvo::users {

std::optional<std::string> edit_limits_and_notes(EditRun&) {
  return std::nullopt;
}

void apply_staged_traffic_reset(const EditRun&) {}

}  // namespace tarvo::users
