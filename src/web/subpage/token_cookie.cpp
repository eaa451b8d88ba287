/*
 * Makes and checks the cookies that vouch for a user name and its token. The cookie's payload
 * holds only a keyed digest of the pair; signer_ signs it, and vouches() decodes it and compares
 * the digest computed afresh. A token route leaves a new cookie's text in the request's extras,
 * and give_token_cookie() moves it into the reply.
 */
#include "web/subpage/token_cookie.hpp"

#include <memory>

#include "base/crypto.hpp"

namespace tarvo::web {
namespace {

constexpr const char* VOUCH_FIELD = "v";

}  // namespace

// Keys of their own, derived from the secret key: neither a session cookie nor a device cookie
// is ever a token cookie.
TokenCookies::TokenCookies(std::string_view secret_key)
    : names_(crypto::hmac_sha256_hex(secret_key, "tarvo.token-cookie-name")),
      tokens_(crypto::hmac_sha256_hex(secret_key, "tarvo.token-cookie-token")),
      signer_(crypto::hmac_sha256_hex(secret_key, "tarvo.token-cookie")) {}

std::string TokenCookies::name_for(std::string_view username) const {
  // The digest is cut to 24 hex digits, 96 bits, so a user name with any characters gives a short,
  // valid cookie name that does not show it.
  return "tk_" + crypto::to_hex(names_.digest(username)).substr(0, 24);
}

std::string TokenCookies::digest(std::string_view username, std::string_view token) const {
  // A token holds no line break, so the text names one (name, token) pair.
  return crypto::to_hex(tokens_.digest(std::string(username) + "\n" + std::string(token)));
}

bool TokenCookies::vouches(std::string_view value, std::string_view username,
                           std::string_view token) const {
  std::optional<pyjson::Json> payload = signer_.decode(value, TOKEN_COOKIE_LIFETIME);
  if (!payload) return false;
  // The member must be present and a text before it is read; a signed payload of another shape
  // vouches for nothing.
  auto vouched = payload->find(VOUCH_FIELD);
  return vouched != payload->end() && vouched->is_string() &&
         crypto::constant_time_equals(vouched->get<std::string>(), digest(username, token));
}

bool TokenCookies::vouches(const http::Request& request, std::string_view username,
                           std::string_view token) const {
  const std::string* value = request.cookies().get(name_for(username));
  return value && vouches(*value, username, token);
}

std::string TokenCookies::set_cookie(const http::Request& request, std::string_view username,
                                     std::string_view token) const {
  pyjson::Json payload = pyjson::Json::object();
  payload[VOUCH_FIELD] = digest(username, token);
  return http::lasting_cookie(request, name_for(username), signer_.encode(payload),
                              TOKEN_COOKIE_LIFETIME);
}

const TokenCookies& token_cookies(const std::string& secret_key) {
  thread_local std::string key;
  thread_local std::unique_ptr<TokenCookies> cookies;
  if (!cookies || key != secret_key) {
    // The key is stored only after the object is built, so a throwing constructor leaves the old
    // pair matching. The reference returned below holds until this thread asks with another key.
    cookies = std::make_unique<TokenCookies>(secret_key);
    key = secret_key;
  }
  return *cookies;
}

void give_token_cookie(http::Request& request, http::Response& response) {
  auto it = request.extras.find(TOKEN_COOKIE_EXTRA);
  if (it == request.extras.end()) return;
  if (const auto* cookie = std::any_cast<std::string>(&it->second)) {
    response.headers.add("Set-Cookie", *cookie);
  }
}

}  // namespace tarvo::web
