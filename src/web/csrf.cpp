#include "web/csrf.hpp"

#include <array>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "core/api_keys.hpp"
#include "http/session.hpp"

namespace tarvo::web {
namespace {

bool checked_method(const std::string& method) {
  static const std::array<const char*, 4> methods = {"POST", "PUT", "PATCH", "DELETE"};
  for (const char* m : methods) {
    if (method == m) return true;
  }
  return false;
}

std::optional<std::string> submitted_token(const http::Request& request) {
  if (std::string header = request.header("X-CSRFToken"); !header.empty()) return header;
  if (const std::string* field = request.form().get("csrf_token")) return *field;
  if (request.is_json()) {
    const pyjson::Json& body = request.json_silent();
    if (body.is_object()) {
      auto it = body.find("csrf_token");
      if (it != body.end()) return pytext::str(*it);
    }
  }
  return std::nullopt;
}

bool from_script(const http::Request& request) {
  if (request.is_json() || request.path.starts_with("/api/")) return true;
  if (request.header("X-Requested-With") == "XMLHttpRequest") return true;
  return request.headers.contains("Sec-Fetch-Mode") &&
         request.header("Sec-Fetch-Mode") != "navigate";
}

http::Response refusal(http::Request& request) {
  if (from_script(request)) {
    return http::Response::json({{"success", false}, {"message", CSRF_SCRIPT_MESSAGE}}, 403);
  }
  http::flash(request, CSRF_FORM_MESSAGE, "error");
  std::string referrer = request.header("Referer");
  return http::Response::redirect(referrer.empty() ? "/" : referrer);
}

}  // namespace

std::string csrf_token(http::Request& request) {
  http::Session& session = http::session(request);
  if (auto token = session.get_string(CSRF_SESSION_KEY); token && !token->empty()) return *token;
  std::string token = crypto::token_hex(32);
  session.set(CSRF_SESSION_KEY, token);
  return token;
}

std::optional<http::Response> csrf_protect(http::Request& request, db::Database& db) {
  const std::string expected = csrf_token(request);
  if (!checked_method(request.method)) return std::nullopt;
  if (std::string key = request.header("X-API-KEY"); !key.empty()) {
    if (core::check_api_key(db, key).admitted()) return std::nullopt;
  }
  if (request.endpoint == "static") return std::nullopt;
  std::optional<std::string> submitted = submitted_token(request);
  if (submitted && !submitted->empty() && crypto::constant_time_equals(*submitted, expected)) {
    return std::nullopt;
  }
  return refusal(request);
}

http::BeforeHook csrf_hook(db::Database& db) {
  return [&db](http::Request& request) { return csrf_protect(request, db); };
}

}  // namespace tarvo::web
