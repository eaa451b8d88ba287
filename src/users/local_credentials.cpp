#include "users/local_credentials.hpp"

#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"

namespace tarvo::users {
namespace {

constexpr const char* kL2tpNotUpdated =
    "L2TP could not be updated: the main server's L2TP secrets file did not take the change (the "
    "panel's log says why).";
constexpr const char* kCiscoNotUpdated =
    "Cisco could not be updated: the main server's Cisco password file did not take the change "
    "(the panel's log says why).";

std::vector<std::string> failures_of(bool l2tp_done, bool cisco_done) {
  std::vector<std::string> failures;
  if (!l2tp_done) failures.emplace_back(kL2tpNotUpdated);
  if (!cisco_done) failures.emplace_back(kCiscoNotUpdated);
  return failures;
}

}  // namespace

std::vector<std::string> apply_local_l2tp_cisco(const core::User& user) {
  const std::optional<std::string> none;
  const bool l2tp_done = l2tp_cisco::manage_l2tp_user_local_single(
      user.username, user.enable_l2tp ? user.l2tp_password : none,
      user.enable_l2tp ? "add" : "delete");
  const bool cisco_done = l2tp_cisco::manage_cisco_user_local_single(
      user.username, user.enable_cisco ? user.cisco_password : none,
      user.enable_cisco ? "add" : "delete");
  return failures_of(l2tp_done, cisco_done);
}

std::vector<std::string> remove_local_l2tp_cisco(const std::string& username) {
  const bool l2tp_done =
      l2tp_cisco::manage_l2tp_user_local_single(username, std::nullopt, "delete");
  const bool cisco_done =
      l2tp_cisco::manage_cisco_user_local_single(username, std::nullopt, "delete");
  return failures_of(l2tp_done, cisco_done);
}

}  // namespace tarvo::users
