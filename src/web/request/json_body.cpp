#include "web/request/json_body.hpp"

#include <stdexcept>

#include "base/pytext.hpp"
#include "http/error.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::web {

using pyjson::Json;

const Json* readable_json_body(const http::Request& request) {
  try {
    return &request.json();
  } catch (const http::HttpError& refusal) {
    if (refusal.status() != 400) throw;
    return nullptr;
  }
}

const Json& json_object_body_or_empty(http::Request& request) {
  static const Json empty = Json::object();
  if (!readable_json_body(request)) return empty;
  return json_object_body(request);
}

const Json& json_object_body(http::Request& request) {
  const Json& body = request.json();
  return object_or_refuse(body);
}

const Json& json_object_body_caught(http::Request& request) {
  try {
    return json_object_body(request);
  } catch (const http::HttpError& refusal) {
    throw std::runtime_error(std::string(refusal.what()) + ": " + refusal.description());
  }
}

Json member_or(const Json& body, const char* key, Json fallback) {
  auto it = body.find(key);
  return it == body.end() ? fallback : *it;
}

std::string trimmed_text_member(const Json& body, const char* key, const char* fallback) {
  Json value = member_or(body, key, fallback);
  return pytext::strip(field_text(value, key));
}

}  // namespace tarvo::web
