#pragma once
// What a login form post passes before its password is checked, the same for the panel's
// login and a sub-admin's own login: the lock-out of its client address, the lock-out of that
// address and the typed name, and a place among the address's password checks.
#include <optional>
#include <string>
#include <string_view>

#include "core/login_lockout.hpp"
#include "http/request.hpp"

namespace tarvo::web {

class LoginGate {
 public:
  // Looks at the locks and, when neither holds, takes a place for the password check (held
  // until the outcome is told or the gate goes). A post refused for want of a place counts as a
  // failure of the address.
  LoginGate(const http::Request& request, std::string_view typed_name);

  // The lock-out message that answers the post without any password check; nothing: check it.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // The password was wrong: counts for the address and for the address and name.
  void failed();
  // The password was right: the address and name start again from no failures.
  void succeeded();

 private:
  std::string address_;
  std::string key_;
  std::optional<std::string> refusal_;
  std::optional<core::LoginCheckSlot> slot_;
};

}  // namespace tarvo::web
