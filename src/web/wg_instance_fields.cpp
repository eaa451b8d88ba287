#include "web/wg_instance_fields.hpp"

#include <arpa/inet.h>

#include <limits>
#include <stdexcept>

#include "base/pytext.hpp"
#include "protocols/wireguard/wg1_user_keys.hpp"
#include "web/panel.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

bool is_control(unsigned char c) {
  return c <= 0x1f || c == 0x7f;
}

bool ipv6_network_ok(std::string_view text) {
  size_t slash = text.find('/');
  std::string address(text.substr(0, slash));
  in6_addr parsed{};
  if (address.empty() || inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
  if (slash == std::string_view::npos) return true;
  std::string_view prefix = text.substr(slash + 1);
  if (prefix.empty() || prefix.size() > 3 || !pytext::is_ascii_digits(prefix)) return false;
  return std::stoi(std::string(prefix)) <= 128;
}

}  // namespace

std::string wg_join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
}

http::Response wg_reply(int status, bool success, const std::string& message) {
  return http::Response::json({{"success", success}, {"message", message}}, status);
}

std::optional<http::Response> wg_refuse_unless_main_key(const http::Request& request) {
  if (api_identity(request).user_role == "main_admin") return std::nullopt;
  return wg_reply(403, false, "Permission denied");
}

std::optional<Json> wg_body_object(const http::Request& request) {
  const Json& body = request.json();
  if (!pytext::truthy(body)) return Json::object();
  if (!body.is_object()) return std::nullopt;
  return body;
}

http::Response wg_body_not_an_object() {
  return wg_reply(400, false, "Request body must be a JSON object");
}

const Json& wg_body_value(const Json& body, const char* key) {
  static const Json null_value = nullptr;
  auto it = body.find(key);
  return it == body.end() ? null_value : *it;
}

std::string wg_body_text(const Json& value) {
  if (!pytext::truthy(value)) return "";
  return pytext::strip(pytext::str(value));
}

std::optional<int> wg_body_int(const Json& value) {
  std::optional<int64_t> number = pytext::int_of(value);
  if (!number || *number < std::numeric_limits<int>::min() ||
      *number > std::numeric_limits<int>::max()) {
    return std::nullopt;
  }
  return static_cast<int>(*number);
}

std::string wg_client_line_text(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (char c : text) {
    if (!is_control(static_cast<unsigned char>(c))) out += c;
  }
  return pytext::strip(out);
}

size_t wg_text_length(std::string_view text) {
  size_t count = 0;
  for (char c : text) {
    // Every byte but a UTF-8 continuation byte starts a character.
    if ((static_cast<unsigned char>(c) & 0xC0) != 0x80) ++count;
  }
  return count;
}

std::optional<http::Response> wg_refuse_too_long(const char* key, std::string_view text,
                                                 size_t limit) {
  if (wg_text_length(text) <= limit) return std::nullopt;
  return wg_reply(400, false, std::string(key) + " is too long");
}

bool wg_ip_network_ok(std::string_view text) {
  return wireguard::parse_ipv4_network(text).has_value() || ipv6_network_ok(text);
}

std::vector<std::string> wg_accepted_server_ids(const Json& list) {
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

int64_t wg_server_node_id(const std::string& server_identifier) {
  size_t underscore = server_identifier.find('_');
  std::string rest =
      underscore == std::string::npos ? "" : server_identifier.substr(underscore + 1);
  std::optional<int64_t> id = pytext::to_int(rest);
  if (!id) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                pytext::repr_str(rest));
  }
  return *id;
}

}  // namespace tarvo::web
