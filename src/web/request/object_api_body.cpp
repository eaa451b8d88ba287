#include "web/request/object_api_body.hpp"

#include "base/pytext.hpp"
#include "core/setting_limits.hpp"
#include "web/request/json_body.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"

namespace tarvo::web {

using pyjson::Json;

std::optional<http::Response> refuse_unless_main_key(const http::Request& request) {
  if (api_identity(request).user_role == "main_admin") return std::nullopt;
  return reply(false, "Permission denied", 403);
}

std::optional<Json> body_object(const http::Request& request) {
  const Json* read = readable_json_body(request);
  if (!read) return std::nullopt;
  const Json& body = *read;
  if (!pytext::truthy(body)) return Json::object();
  if (!body.is_object()) return std::nullopt;
  return body;
}

http::Response body_not_an_object() {
  return reply(false, "Request body must be a JSON object", 400);
}

const Json& body_value(const Json& body, const char* key) {
  static const Json null_value = nullptr;
  auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

std::string body_text(const Json& value) {
  if (!pytext::truthy(value)) return "";
  return pytext::strip(pytext::str(value));
}

std::vector<std::string> accepted_server_ids(const Json& list) {
  std::vector<std::string> out;
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    std::string text = pytext::strip(pytext::str(item));
    if (text != "main" && !text.starts_with("node_")) continue;
    bool seen = false;
    for (const std::string& kept : out) seen = seen || kept == text;
    if (!seen) out.push_back(std::move(text));
  }
  return out;
}

size_t text_length(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    // Every byte but a UTF-8 continuation byte starts a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::optional<http::Response> refuse_too_long(std::string_view key, std::string_view text,
                                              size_t limit) {
  if (text_length(text) <= limit) return std::nullopt;
  return reply(false, std::string(key) + " is too long", 400);
}

std::optional<http::Response> refuse_too_long_value(std::string_view key, const pyjson::Json& value,
                                                    size_t limit) {
  if (value.is_string()) return refuse_too_long(key, value.get_ref<const std::string&>(), limit);
  if (!core::over_limit(value, limit)) return std::nullopt;
  return reply(false, std::string(key) + " is too long", 400);
}

}  // namespace tarvo::web
