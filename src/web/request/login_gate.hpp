#pragma once
// What a login form post passes before its password is checked, the same for the panel's
// login and a sub-admin's own login, and where its password is checked.
//
// A post without a valid device cookie for the typed name (web/request/device_cookie.hpp): the
// lock-out of its client address, the lock-out of that address and the typed name, a place
// among the address's password checks, and the shared lane of password checks, where the
// address has at most one check waiting and goes before those of a widest network (an IPv6 /32,
// an IPv4 /24) with more checks on the lane, and then before those whose networks failed more
// of late (the worst of the address and, for IPv6, its /56 and /48: a flood from a new /64 for
// every post stands as its /48 does); a post refused for want of room at either counts as a
// failure of the address and its networks. A post with one (a browser that signed in with that
// name before): the lock-out of its device cookie alone, so that other clients' failures never
// lock it out, a place among the checks of the trusted devices of that name, and a check at once.
#include <optional>
#include <string>
#include <string_view>

#include "core/login_lockout.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/device_cookie.hpp"
#include "web/request/password_checks.hpp"

namespace tarvo::web {

// The answer to a post whose password check finds too much work waiting.
inline constexpr const char* SIGN_IN_BUSY_MESSAGE =
    "Too many sign-in attempts right now; try again in a minute.";

// What the login forms share: the device cookies and the password checks.
struct SignInChecks {
  SignInChecks(std::string_view secret_key, PasswordCheckLimits limits = {})
      : devices(secret_key), checks(limits) {}
  DeviceCookies devices;
  PasswordChecks checks;
};

class LoginGate {
 public:
  // Looks at the locks and, when none holds, takes a place for the password check (held until
  // the outcome is told or the gate goes). A post without a device cookie refused for want of
  // a place counts as a failure of the address; a trusted one is answered SIGN_IN_BUSY_MESSAGE
  // and counts nothing.
  LoginGate(const http::Request& request, std::string_view typed_name, SignInChecks& checks);

  // The message that answers the post without any password check; nothing: check it.
  const std::optional<std::string>& refusal() const { return refusal_; }
  // Whether the password matches the werkzeug-style hash, checked on the post's lane; nothing
  // when the shared lane has no room for it: the check did not run, it counts as a failure of
  // the address (not of the name) and refusal() holds SIGN_IN_BUSY_MESSAGE.
  std::optional<bool> check_password(const std::string& hash, const std::string& password);
  // The password was wrong: counts for the device cookie, or else for the address and for the
  // address and name.
  void failed();
  // The password was right: the device cookie, or else the address and name, start again from
  // no failures.
  void succeeded();
  // When the request's session is signed in now, gives the browser a new device cookie for
  // the typed name.
  void remember_device(http::Request& request, http::Response& response) const;

 private:
  SignInChecks& checks_;
  std::string typed_name_;
  std::string address_;
  std::optional<std::string> device_;
  std::string key_;
  std::optional<std::string> refusal_;
  std::optional<core::LoginCheckSlot> slot_;
};

}  // namespace tarvo::web
