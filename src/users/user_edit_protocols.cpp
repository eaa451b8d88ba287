// The protocol steps of a user edit. They take no part yet: every switch, password, key and
// selection stays as stored.
#include "users/user_edit_steps.hpp"

namespace tarvo::users {

std::optional<std::string> edit_l2tp(EditRun&) {
  return std::nullopt;
}

std::optional<std::string> edit_cisco(EditRun&) {
  return std::nullopt;
}

std::optional<std::string> edit_wg1(EditRun&) {
  return std::nullopt;
}

void edit_wg_instances(EditRun&) {}

void edit_singbox(EditRun&) {}

void edit_openvpn(EditRun&) {}

}  // namespace tarvo::users
