#include "web/request/csrf.hpp"

#include <array>
#include <cctype>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "core/api_keys.hpp"
#include "http/multidict.hpp"
#include "http/session.hpp"
#include "web/request/reply_hooks.hpp"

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

// The host (lower case) and port number of "host[:port]" ("[v6]:port" too), the port
// `default_port` when none is given; nothing for text that is not such an authority.
std::optional<std::pair<std::string, int>> host_and_port(std::string_view authority,
                                                         int default_port) {
  if (authority.find('@') != std::string_view::npos) return std::nullopt;
  size_t host_end = authority.starts_with('[') ? authority.find(']') : 0;
  if (host_end == std::string_view::npos) return std::nullopt;
  size_t colon = authority.find(':', host_end);
  std::string_view host = authority.substr(0, colon);
  std::string_view port =
      colon == std::string_view::npos ? std::string_view() : authority.substr(colon + 1);
  if (host.empty() || (host_end != 0 && host.size() != host_end + 1)) return std::nullopt;
  if (!port.empty() && (port.size() > 5 || !pytext::is_ascii_digits(port))) return std::nullopt;
  std::string lowered;
  for (char c : host) lowered += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return std::make_pair(lowered, port.empty() ? default_port : std::stoi(std::string(port)));
}

// The Referer when it names a page of this panel: a path (one leading "/"), or a URL with the
// request's own scheme, host and port (those of the Host header); otherwise "/".
std::string own_referrer(const http::Request& request) {
  const std::string referrer = request.header("Referer");
  // Browsers read a backslash as a slash and drop blanks, which would turn "/\x" into "//x".
  for (unsigned char c : referrer) {
    if (c <= 0x20 || c == 0x7f || c == '\\') return "/";
  }
  if (referrer.starts_with('/')) return referrer.starts_with("//") ? "/" : referrer;
  const std::string scheme = request.secure ? "https://" : "http://";
  const int default_port = request.secure ? 443 : 80;
  if (referrer.size() < scheme.size() ||
      !http::iequals(std::string_view(referrer).substr(0, scheme.size()), scheme)) {
    return "/";
  }
  size_t end = referrer.find_first_of("/?#", scheme.size());
  std::string_view authority = std::string_view(referrer).substr(
      scheme.size(), end == std::string::npos ? std::string::npos : end - scheme.size());
  auto theirs = host_and_port(authority, default_port);
  auto ours = host_and_port(request.header("Host"), default_port);
  return theirs && ours && *theirs == *ours ? referrer : "/";
}

bool signed_in(http::Request& request) {
  const pyjson::Json* value = http::session(request).get("logged_in");
  return value && pytext::truthy(*value);
}

http::Response refusal(http::Request& request) {
  if (from_script(request)) {
    return http::Response::json({{"success", false}, {"message", CSRF_SCRIPT_MESSAGE}}, 403);
  }
  http::flash(request, CSRF_FORM_MESSAGE, "error");
  return http::Response::redirect(own_referrer(request));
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
  return csrf_check(request, db, /*body_read=*/true);
}

std::optional<http::Response> csrf_check(http::Request& request, db::Database& db, bool body_read) {
  // Whether the session held a token before this request: without one, no token the request
  // sends can match the one made now.
  const pyjson::Json* held = http::session(request).get(CSRF_SESSION_KEY);
  const bool had_token = held && held->is_string() && !held->get_ref<const std::string&>().empty();
  if (!checked_method(request.method)) {
    if (!had_token) csrf_token(request);  // made for the page, whether it shows it or not
    return std::nullopt;
  }
  const std::string expected = csrf_token(request);
  if (std::string key = request.header("X-API-KEY"); !key.empty()) {
    // A REST API call without a signed-in session has no session to forge: its key, whatever it
    // is, is judged by the route's own guard (the key guard says why it refuses one).
    if (request.path.starts_with(REST_API_PREFIX) && !signed_in(request)) return std::nullopt;
    // A stored key whose sub-admin is switched off goes on to the key guard, which tells why.
    if (core::check_api_key(db, key).known) return std::nullopt;
  }
  if (request.endpoint == "static") return std::nullopt;
  // The subscription page's device removal proves its caller by the user's token; a page served
  // in a sandbox sends no cookie and has no session token to send. A request that carries the
  // panel's session cookie is checked as any other.
  // The same holds for the subscription page's ticket calls.
  const bool token_endpoint = request.endpoint == SUBPAGE_DEVICE_REMOVAL_ENDPOINT ||
                              request.endpoint == TICKET_CREATION_ENDPOINT ||
                              request.endpoint == SUBPAGE_TICKET_REPLY_ENDPOINT;
  if (token_endpoint && !request.cookies().get(http::SESSION_COOKIE_NAME)) {
    return std::nullopt;
  }
  // The header comes before the body's fields; without it and with a token to match, the
  // answer waits for the body.
  if (!body_read && had_token && request.header("X-CSRFToken").empty()) return std::nullopt;
  std::optional<std::string> submitted =
      body_read ? submitted_token(request)
                : std::optional<std::string>(request.header("X-CSRFToken"));
  if (submitted && !submitted->empty() && crypto::constant_time_equals(*submitted, expected)) {
    return std::nullopt;
  }
  return refusal(request);
}

std::optional<http::Response> csrf_header_protect(http::Request& request) {
  const std::optional<std::string> held = http::session(request).get_string(CSRF_SESSION_KEY);
  const std::string sent = request.header("X-CSRFToken");
  if (held && !held->empty() && !sent.empty() && crypto::constant_time_equals(sent, *held)) {
    return std::nullopt;
  }
  return refusal(request);
}

bool csrf_may_block(const http::Request& request) {
  return checked_method(request.method) && !request.header("X-API-KEY").empty();
}

http::BeforeHook csrf_hook(db::Database& db) {
  return [&db](http::Request& request) { return csrf_protect(request, db); };
}

http::BeforeHook csrf_unread_hook(db::Database& db) {
  return [&db](http::Request& request) { return csrf_check(request, db, /*body_read=*/false); };
}

}  // namespace tarvo::web
