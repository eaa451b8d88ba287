#pragma once
// The device cookie of a browser that signed in: signed with the application's secret key, it
// names the login name it signed in with (its digest, normalised as the lock-out key normalises
// the name) and a random nonce. A sign-in post that carries a valid one for the name it tries is
// a trusted client's: it is locked out by its own failures only, and its password check never
// waits behind other clients'.
#include <optional>
#include <string>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/session_cookie.hpp"

namespace tarvo::web {

inline constexpr const char* DEVICE_COOKIE_NAME = "device";
inline constexpr double DEVICE_COOKIE_LIFETIME = 365 * 24 * 3600.0;

class DeviceCookies {
 public:
  explicit DeviceCookies(std::string_view secret_key);

  // The lock-out key of the device ("device:<nonce>") when `cookie` is a device cookie signed
  // with this key, less than DEVICE_COOKIE_LIFETIME old, for `typed_name` (not empty); nothing
  // for anything else.
  std::optional<std::string> device_key(std::string_view cookie, std::string_view typed_name) const;
  // The same for the device cookie of a request.
  std::optional<std::string> device_key(const http::Request& request,
                                        std::string_view typed_name) const;

  // A new device cookie value for `typed_name`, with a fresh nonce.
  std::string encode(std::string_view typed_name) const;
  // Adds a new device cookie for `typed_name` to the response: HttpOnly, SameSite=Lax, Secure
  // when the request came over TLS, for the whole site, until DEVICE_COOKIE_LIFETIME from now.
  void issue(const http::Request& request, http::Response& response,
             std::string_view typed_name) const;

 private:
  http::SessionCookie signer_;
};

}  // namespace tarvo::web
