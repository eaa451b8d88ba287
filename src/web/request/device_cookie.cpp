#include "web/request/device_cookie.hpp"

#include "base/crypto.hpp"
#include "core/login_lockout.hpp"

namespace tarvo::web {
namespace {

constexpr const char* NAME_FIELD = "u";
constexpr const char* NONCE_FIELD = "n";

}  // namespace

// A key of its own, derived from the secret key: a session cookie is never a device cookie, nor
// the other way round.
DeviceCookies::DeviceCookies(std::string_view secret_key)
    : signer_(crypto::hmac_sha256_hex(secret_key, "tarvo.device-cookie")) {}

std::optional<std::string> DeviceCookies::device_key(std::string_view cookie,
                                                     std::string_view typed_name) const {
  const std::string name = core::login_name_digest(typed_name);
  if (name.empty()) return std::nullopt;
  std::optional<pyjson::Json> payload = signer_.decode(cookie, DEVICE_COOKIE_LIFETIME);
  if (!payload) return std::nullopt;
  auto named = payload->find(NAME_FIELD);
  auto nonce = payload->find(NONCE_FIELD);
  if (named == payload->end() || nonce == payload->end() || !named->is_string() ||
      !nonce->is_string() || nonce->get<std::string>().empty()) {
    return std::nullopt;
  }
  if (!crypto::constant_time_equals(named->get<std::string>(), name)) return std::nullopt;
  return "device:" + nonce->get<std::string>();
}

std::optional<std::string> DeviceCookies::device_key(const http::Request& request,
                                                     std::string_view typed_name) const {
  const std::string* cookie = request.cookies().get(DEVICE_COOKIE_NAME);
  if (!cookie) return std::nullopt;
  return device_key(*cookie, typed_name);
}

std::string DeviceCookies::encode(std::string_view typed_name) const {
  pyjson::Json payload = pyjson::Json::object();
  payload[NAME_FIELD] = core::login_name_digest(typed_name);
  payload[NONCE_FIELD] = crypto::token_urlsafe(16);
  return signer_.encode(payload);
}

void DeviceCookies::issue(const http::Request& request, http::Response& response,
                          std::string_view typed_name) const {
  response.headers.add("Set-Cookie",
                       http::lasting_cookie(request, DEVICE_COOKIE_NAME, encode(typed_name),
                                            DEVICE_COOKIE_LIFETIME));
}

}  // namespace tarvo::web
