#pragma once
// The signed session cookie: the session record (a JSON object) and the time it was signed,
// under an HMAC-SHA256 made with a key derived from the application secret key. A cookie that
// was changed, signed with another key, or is older than the session lifetime gives nothing.
// Also the Set-Cookie value of a lasting cookie, as the device and token cookies are given.
#include <optional>
#include <string>
#include <string_view>

#include "base/crypto.hpp"
#include "base/pyjson.hpp"
#include "http/request.hpp"

namespace tarvo::http {

class SessionCookie {
 public:
  explicit SessionCookie(std::string_view secret_key);

  // "<payload>.<time>.<signature>", each part URL-safe Base64 without padding; `signed_at` in
  // epoch seconds (timeutil::now() when not given).
  std::string encode(const pyjson::Json& session, std::optional<double> signed_at = {}) const;
  // The same text, appended to `out`.
  void append_encoded(std::string& out, const pyjson::Json& session,
                      std::optional<double> signed_at = {}) const;

  // The session of a cookie value signed with this key and at most `max_age` seconds old (by
  // timeutil::now()); nothing for anything else.
  std::optional<pyjson::Json> decode(std::string_view cookie, double max_age) const;

 private:
  std::string sign(std::string_view data) const;
  crypto::HmacSha256 mac_;
};

// The Set-Cookie value of a cookie `name` holding `value` until `lifetime` seconds from now:
// HttpOnly, SameSite=Lax, for the whole site, Secure when the request came over TLS.
std::string lasting_cookie(const Request& request, std::string_view name, std::string_view value,
                           double lifetime);

}  // namespace tarvo::http
