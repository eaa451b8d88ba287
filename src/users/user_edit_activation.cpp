/*
 * The activation step of a user edit changes nothing and returns no text.
 */
#include "users/user_edit_steps.hpp"

namespace tarvo::users {

std::optional<std::string> edit_activation(EditRun&) {
  return std::nullopt;
}

}  // namespace tarvo::users
