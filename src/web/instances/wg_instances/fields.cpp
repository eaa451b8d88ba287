#include "web/instances/wg_instances/fields.hpp"

#include <limits>
#include <stdexcept>

#include "base/ip_network.hpp"
#include "base/pytext.hpp"
#include "web/request/panel.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

bool is_control(unsigned char c) {
  return c <= 0x1f || c == 0x7f;
}

}  // namespace

std::string wg_join(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : ", ") + item;
  return out;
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

bool wg_ip_network_ok(std::string_view text) {
  return ipnet::is_ip_network(text);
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
