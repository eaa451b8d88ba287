#include "web/request/reply_hooks.hpp"

#include <any>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "http/compression.hpp"
#include "http/session.hpp"

namespace tarvo::web {
namespace {

std::string media_type(const http::Response& response) {
  std::string type = response.content_type();
  auto semi = type.find(';');
  if (semi != std::string::npos) type.resize(semi);
  return pytext::lower(pytext::strip(type));
}

bool logged_in(http::Request& request) {
  const pyjson::Json* value = http::session(request).get("logged_in");
  return value && pytext::truthy(*value);
}

// The same for a request whose session may not be loaded (nothing is put in its place).
bool logged_in_loaded(const http::Request& request) {
  const auto* session = std::any_cast<http::Session>(&request.session);
  const pyjson::Json* value = session ? session->get("logged_in") : nullptr;
  return value && pytext::truthy(*value);
}

bool compressible(http::Request& request, const http::Response& response) {
  if (response.status != 200 || response.file || response.takeover) return false;
  if (response.body.size() < GZIP_MIN_BYTES || response.body.size() > GZIP_MAX_BYTES) return false;
  // A page is packed only for a signed-in viewer: the session is looked at before the type.
  const bool api =
      request.path.starts_with(REST_API_PREFIX) || request.path.starts_with(ROUTER_API_PREFIX);
  if (!api && !logged_in_loaded(request)) return false;
  std::string type = media_type(response);
  bool api_json = api && type == "application/json";
  bool page = type == "text/html" && logged_in(request);
  if (!api_json && !page) return false;
  if (response.headers.contains("Content-Encoding")) return false;
  return http::client_accepts_gzip(request.header("Accept-Encoding"));
}

}  // namespace

std::optional<http::Response> api_cors_preflight(http::Request& request) {
  if (request.method == "OPTIONS" && request.path.starts_with(REST_API_PREFIX)) {
    http::Response response;
    response.status = 204;
    return response;
  }
  return std::nullopt;
}

void api_gzip_json(http::Request& request, http::Response& response) {
  try {
    if (!compressible(request, response)) return;
    std::string packed = http::gzip_compress(response.body, GZIP_LEVEL);
    response.body = std::move(packed);
    response.headers.set("Content-Encoding", "gzip");
    std::string vary = response.headers.value("Vary");
    bool listed = false;
    std::size_t start = 0;
    while (start <= vary.size()) {
      std::size_t comma = vary.find(',', start);
      if (comma == std::string::npos) comma = vary.size();
      if (pytext::lower(pytext::strip(vary.substr(start, comma - start))) == "accept-encoding") {
        listed = true;
      }
      start = comma + 1;
    }
    if (!listed) {
      response.headers.set("Vary", vary.empty() ? "Accept-Encoding" : vary + ", Accept-Encoding");
    }
  } catch (const std::exception&) {
    // The reply goes out as it was.
  }
}

void api_cors_headers(http::Request& request, http::Response& response) {
  if (!request.path.starts_with(REST_API_PREFIX)) return;
  response.headers.set("Access-Control-Allow-Origin", "*");
  response.headers.set("Access-Control-Allow-Headers", "X-API-KEY, Content-Type");
  response.headers.set("Access-Control-Allow-Methods", "GET, POST, PUT, DELETE, OPTIONS");
}

void no_cache_login_page(http::Request& request, http::Response& response) {
  if (request.endpoint != "login") return;
  response.headers.set("Cache-Control", "no-store, no-cache, must-revalidate");
  response.headers.set("Pragma", "no-cache");
}

const std::vector<std::pair<std::string, std::string>>& guard_header_fields() {
  static const std::vector<std::pair<std::string, std::string>> fields{
      {"X-Frame-Options", "SAMEORIGIN"}, {"X-Content-Type-Options", "nosniff"}};
  return fields;
}

void guard_headers(http::Request& request, http::Response& response) {
  if (response.deferred || response.takeover) return;
  for (const auto& [name, value] : guard_header_fields()) {
    if (!response.headers.contains(name)) response.headers.set(name, value);
  }
  if (!response.headers.contains("Cache-Control") && logged_in(request)) {
    response.headers.set("Cache-Control", "no-store");
  }
}

http::Response api_get_panel_status(http::Request&) {
  // What Response::json writes for these members (sorted, compact), without building the tree.
  std::string text = R"({"message":"Panel is online","success":true,"timestamp":")";
  text += timeutil::isoformat(timeutil::now_local());
  text += "\"}\n";
  return http::Response::json_text(std::move(text));
}

}  // namespace tarvo::web
