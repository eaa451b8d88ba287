#pragma once
// The panel's login page: one form for the main admin (credentials fixed at start) and the
// sub-admins (their rows), with the lock-out of repeated failures.
#include <optional>
#include <string>

#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {

struct SignInChecks;

// The main admin's login name and the SHA-256 hex digest of its password. No digest: the main
// admin cannot sign in (its password is empty).
struct MainAdminCredentials {
  std::string username = "admin";
  std::optional<std::string> password_hash;
};

// ADMIN_USERNAME ("admin" when unset) and ADMIN_PASSWORD, or `default_password` when the
// variable is unset: a value of 64 lowercase hexadecimal digits is the digest itself (as the
// password change writes it into the unit), any other is hashed. An empty password gives no
// digest.
MainAdminCredentials main_admin_credentials(const std::string& default_password);

// True for a request that `login` answers with the bare page, touching no database: a GET or
// HEAD without a session cookie.
bool login_nonblocking(const http::Request& request);
// GET and POST of the endpoint `login`; the password checks go through `checks`, and a
// browser that signs in gets a device cookie for the name.
http::Response login(http::Request& request, const Panel& panel, const MainAdminCredentials& admin,
                     SignInChecks& checks);

}  // namespace tarvo::web
