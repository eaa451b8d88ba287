#pragma once
// The token cookie of a client that presented a user's right subscription token: one per user
// name, signed with the application's secret key as the session cookie is, it vouches for that
// name and that very token (a digest under a key of its own, so the cookie does not show the
// token). A token route that admits a client without one gives it one; while the name's guesses
// are past their ceiling (users/token/failure_limit), the token it vouches for is still
// checked.
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session_cookie.hpp"

namespace tarvo::web {

inline constexpr double TOKEN_COOKIE_LIFETIME = 365 * 24 * 3600.0;

class TokenCookies {
 public:
  explicit TokenCookies(std::string_view secret_key);

  // The cookie's name for a user name: "tk_" and 24 hex digits keyed by the secret key.
  std::string name_for(std::string_view username) const;
  // Whether `value` is a token cookie signed with this key, less than TOKEN_COOKIE_LIFETIME old,
  // for this name and token.
  bool vouches(std::string_view value, std::string_view username, std::string_view token) const;
  // The same for the cookie of that name that the request carries.
  bool vouches(const http::Request& request, std::string_view username,
               std::string_view token) const;
  // The Set-Cookie value of a new token cookie for the name and token: HttpOnly, SameSite=Lax,
  // Secure when the request came over TLS, for the whole site, for TOKEN_COOKIE_LIFETIME.
  std::string set_cookie(const http::Request& request, std::string_view username,
                         std::string_view token) const;

 private:
  std::string digest(std::string_view username, std::string_view token) const;

  crypto::HmacSha256 names_;
  crypto::HmacSha256 tokens_;
  http::SessionCookie signer_;
};

// The token cookies of the application's secret key (made once per key and thread).
const TokenCookies& token_cookies(const std::string& secret_key);

// Where a token route leaves the Set-Cookie value of a client's new token cookie.
inline constexpr const char* TOKEN_COOKIE_EXTRA = "token_cookie";
// After-request: adds the token cookie a token route left in the request, if any.
void give_token_cookie(http::Request& request, http::Response& response);

}  // namespace tarvo::web
