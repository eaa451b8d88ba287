#include "protocols/openvpn/endpoint_profile.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <stdexcept>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "core/settings.hpp"
#include "http/error.hpp"
#include "protocols/openvpn/download_file_name.hpp"
#include "protocols/openvpn/paths.hpp"
#include "protocols/openvpn/server_settings.hpp"
#include "protocols/openvpn/transport.hpp"
#include "protocols/openvpn/tunnel_profile_reader.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;

constexpr const char* ENDPOINT_NOT_FOUND = "Endpoint not found.";

// A settings value as text: text as it is, nothing for null, else Python's str().
std::string json_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return pytext::str(value);
}

std::string member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  return it == object.end() ? "" : json_text(*it);
}

// Where the endpoint leads, and the names the file name draws on.
struct Resolved {
  std::string remote_address;
  std::string endpoint_name;
  std::string endpoint_port_name;       // the endpoint's own OpenVPN display name, else its name
  std::string row = "the main server";  // where the address is kept, as a refusal names it
  std::string address_field = "domain";
  // Where the display name is kept: the settings' main_openvpn_display_name, or a node's
  // openvpn_display_name.
  std::string display_row = "the settings";
  std::string display_field = "main_openvpn_display_name";
};

std::string or_name(const std::optional<std::string>& display_name, const std::string& name) {
  return display_name && !display_name->empty() ? *display_name : name;
}

std::optional<Resolved> resolve_endpoint(db::UnitOfWork& uow, const Json& settings,
                                         const std::string& server_type, int64_t endpoint_id) {
  auto main_display = settings.find("main_openvpn_display_name");
  const bool has_main_display = main_display != settings.end();
  const std::string main_display_name = has_main_display ? json_text(*main_display) : "";
  if (server_type == "main_config") {
    Resolved out{get_current_domain(), member_text(settings, "mother_ovpn_name"), ""};
    // A stored display name is taken even when it is empty.
    out.endpoint_port_name = has_main_display ? main_display_name : out.endpoint_name;
    if (!has_main_display) out.display_field = "mother_ovpn_name";
    return out;
  }
  if (server_type == "main_tunnel") {
    const Json* entry = find_main_tunnel_profile(settings, endpoint_id);
    if (!entry) return std::nullopt;
    Resolved out{member_text(*entry, "address"), member_text(*entry, "name"), ""};
    out.endpoint_port_name = main_display_name.empty() ? out.endpoint_name : main_display_name;
    out.row = line_text::row_name("main tunnel profile", endpoint_id, out.endpoint_name);
    out.address_field = "address";
    if (main_display_name.empty()) {
      out.display_row = out.row;
      out.display_field = "name";
    }
    return out;
  }
  if (server_type == "node_config") {
    std::optional<core::Node> node = core::nodes().get(uow, endpoint_id);
    if (!node) return std::nullopt;
    const std::string row = line_text::row_name("node", node->id, node->name);
    return Resolved{node->ip_address,
                    node->name,
                    or_name(node->openvpn_display_name, node->name),
                    row,
                    "ip_address",
                    row,
                    "openvpn_display_name"};
  }
  if (server_type == "node_tunnel") {
    std::optional<core::TunnelProfile> profile = core::tunnel_profiles().get(uow, endpoint_id);
    if (!profile) return std::nullopt;
    std::optional<core::Node> node = core::profile_node(uow, *profile);
    const std::string row = line_text::row_name("tunnel profile", profile->id, profile->name);
    const bool displayed =
        node && node->openvpn_display_name && !node->openvpn_display_name->empty();
    return Resolved{profile->address,
                    profile->name,
                    or_name(node ? node->openvpn_display_name : std::nullopt, profile->name),
                    row,
                    "address",
                    displayed ? line_text::row_name("node", node->id, node->name) : row,
                    displayed ? "openvpn_display_name" : "name"};
  }
  return std::nullopt;
}

// The display name of the extra OpenVPN port with this public port and transport; empty when
// there is none or it cannot be looked up. One that would break the profile's name line is
// refused, naming the port.
std::string port_display_name(db::UnitOfWork& uow, int64_t port, const std::string& protocol) {
  std::optional<core::PortProtocol> row;
  try {
    row = core::port_protocols().first(uow, "WHERE public_port = :p AND protocol = :t ORDER BY id",
                                       {{"p", port}, {"t", pytext::lower(protocol)}});
  } catch (const std::exception&) {
    return "";
  }
  if (!row) return "";
  const std::string name = row->display_name.value_or("");
  line_text::require_on_line(
      line_text::row_name("OpenVPN port", row->id, std::to_string(row->public_port)),
      "display_name", name, line_text::CLIENT_PROFILE);
  return name;
}

// The names of the endpoint that enter the profile's name (its FRIENDLY_NAME line): refused
// when one would break that line.
void require_one_line_names(const Resolved& endpoint, const std::string& server_type,
                            const Json& settings) {
  const bool main = server_type == "main_config";
  line_text::require_on_line(main ? "the settings" : endpoint.row,
                             main ? "mother_ovpn_name" : "name", endpoint.endpoint_name,
                             line_text::CLIENT_PROFILE);
  line_text::require_on_line(endpoint.display_row, endpoint.display_field,
                             endpoint.endpoint_port_name, line_text::CLIENT_PROFILE);
  const Json format = filename_format(settings);
  if (format.is_array()) {
    for (const Json& part : format) {
      auto value = part.is_object() ? part.find("value") : part.end();
      if (value != part.end() && value->is_string()) {
        line_text::require_on_line("the settings", FILENAME_FORMAT_KEY, value->get<std::string>(),
                                   line_text::CLIENT_PROFILE);
      }
    }
  }
}

// The name names one file in OVPN_FILES_DIR, never a path.
bool is_file_name(const std::string& username) {
  return username.find('/') == std::string::npos && username.find('\0') == std::string::npos;
}

}  // namespace

bool is_protocol_word(const std::string& protocol) {
  static const regex::Regex word("[A-Za-z0-9-]+");
  return word.fullmatch(protocol).has_value();
}

bool is_profile_address(std::string_view address) {
  static const regex::Regex host("[A-Za-z0-9.:-]+");
  return host.fullmatch(address).has_value();
}

std::optional<std::string> stored_profile_path(const std::string& username) {
  const std::string path = std::string(OVPN_FILES_DIR) + "/" + username + PROFILE_EXTENSION;
  std::error_code ignored;
  if (!is_file_name(username) || !std::filesystem::exists(paths::real(path), ignored)) {
    return std::nullopt;
  }
  return path;
}

std::optional<std::string> endpoint_remote_address(db::UnitOfWork& uow, const Json& settings,
                                                   const std::string& server_type,
                                                   int64_t endpoint_id) {
  std::optional<Resolved> endpoint = resolve_endpoint(uow, settings, server_type, endpoint_id);
  if (!endpoint || endpoint->remote_address.empty()) return std::nullopt;
  return endpoint->remote_address;
}

std::string point_profile_at(std::string_view profile, const std::string& host, int64_t port,
                             const std::string& protocol) {
  return point_profile_at(profile, host, std::to_string(port), protocol);
}

std::string point_profile_at(std::string_view profile, const std::string& host,
                             const std::string& port, const std::string& protocol) {
  static const regex::Regex remote_line(R"(^remote [\w\.-]+ \d+)", regex::MULTILINE);
  // The replacement is literal text: nothing in the host is read as a group reference.
  const std::string remote = "remote " + host + " " + port;
  std::string text = remote_line.sub(pytext::universal_newlines(profile),
                                     [&](const regex::Match&) { return remote; });
  return switch_client_transport(text, protocol);
}

EndpointProfile generate_specific_ovpn_content(db::UnitOfWork& uow, const std::string& username,
                                               const std::string& server_type, int64_t endpoint_id,
                                               int64_t port, const std::string& protocol) {
  if (core::users().count(uow, "WHERE username = :u", {{"u", username}}) == 0) http::abort(404);
  const std::optional<std::string> base_profile = stored_profile_path(username);
  if (!base_profile) http::abort(404, "Base OVPN file not found.");
  const Json settings = core::load_settings();
  std::string port_name = port_display_name(uow, port, protocol);
  std::optional<Resolved> endpoint = resolve_endpoint(uow, settings, server_type, endpoint_id);
  if (!endpoint || endpoint->remote_address.empty() || !is_protocol_word(protocol)) {
    http::abort(404, ENDPOINT_NOT_FOUND);
  }
  if (port_name.empty()) port_name = endpoint->endpoint_port_name;
  line_text::require_on_line(endpoint->row, endpoint->address_field, endpoint->remote_address,
                             line_text::CLIENT_PROFILE);
  require_one_line_names(*endpoint, server_type, settings);

  std::optional<std::string> stored = files::read(*base_profile);
  if (!stored) throw std::runtime_error("open " + *base_profile + ": the file is gone");
  EndpointProfile out;
  out.content = point_profile_at(*stored, endpoint->remote_address, port, protocol);
  const Json values = {{"username", username},
                       {"server_name", endpoint->endpoint_name},
                       {"port", std::to_string(port)},
                       {"protocol", protocol},
                       {"port_display_name", port_name}};
  out.download_name = generate_dynamic_filename(filename_format(settings), values);
  return out;
}

}  // namespace tarvo::openvpn
