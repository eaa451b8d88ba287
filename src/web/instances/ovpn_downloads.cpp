#include "web/instances/ovpn_downloads.hpp"

#include <exception>
#include <filesystem>
#include <optional>
#include <sstream>
#include <stdexcept>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/line_text.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "core/model/servers.hpp"
#include "core/panel_paths.hpp"
#include "core/safe_names.hpp"
#include "db/error_text.hpp"
#include "http/error.hpp"
#include "http/session.hpp"
#include "nodes/ssh.hpp"
#include "protocols/openvpn/endpoint_profile.hpp"
#include "protocols/openvpn/multi_server_profile.hpp"
#include "protocols/openvpn/paths.hpp"
#include "protocols/openvpn/transport.hpp"
#include "web/users/file_access.hpp"
#include "web/users/profile_download_reply.hpp"

namespace tarvo::web {
namespace {

constexpr const char* PROFILE_NOT_FOUND = "OVPN file not found!";
constexpr double NODE_TEMPLATE_READ_SECONDS = 3;
constexpr const char* NODE_TEMPLATE_REMOTE_COMMAND =
    "grep '^remote ' /etc/openvpn/server/client-common.txt";

// Whether the request may have this user's profiles at all: a safe user name, and a caller
// allowed to fetch them.
bool admitted(http::Request& request, const OvpnDownloadServices& services,
              const std::string& username) {
  if (!core::is_safe_username(username)) return false;
  db::UnitOfWork uow(services.db);
  return may_fetch_user_files(request, uow, services.secret_key, username);
}

// A node name that can stand inside one file name of OVPN_FILES_DIR, and on the profile's name
// line.
bool is_node_file_part(const std::string& name) {
  if (name.empty() || name.front() == '.' || line_text::breaks_line(name)) return false;
  for (char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (c == '/' || byte < 0x20 || byte == 0x7F) return false;
  }
  return true;
}

std::string profile_path(const std::string& file_name) {
  return std::string(openvpn::OVPN_FILES_DIR) + "/" + file_name;
}

// The stored profile's text, or nothing when no file is at the path.
std::optional<std::string> stored_profile(const std::string& path) {
  std::error_code ignored;
  if (!std::filesystem::exists(paths::real(path), ignored)) return std::nullopt;
  std::optional<std::string> text = files::read(path);
  if (!text) throw std::runtime_error("open " + path + ": the file is gone");
  return pytext::universal_newlines(*text);
}

http::Response not_found_text() {
  return http::Response(PROFILE_NOT_FOUND, 404);
}

// Every ".ovpn" of a download name removed.
std::string without_extension(std::string name) {
  const std::string extension = ".ovpn";
  for (auto at = name.find(extension); at != std::string::npos; at = name.find(extension, at)) {
    name.erase(at, extension.size());
  }
  return name;
}

int64_t route_number(http::Request& request, const char* name) {
  std::optional<int64_t> value = pytext::to_int(request.view_args[name]);
  if (!value) http::abort(404);
  return *value;
}

http::Response to_index(http::Request& request, const std::string& message) {
  http::flash(request, message, "error");
  return http::Response::redirect(core::panel_url(""));
}

// The host the node's own client template names in its first remote line; nothing when it
// cannot be read in time or names none.
std::optional<std::string> node_template_host(const core::Node& node) {
  try {
    nodes::SshResult result =
        nodes::run_ssh_command(node, NODE_TEMPLATE_REMOTE_COMMAND, NODE_TEMPLATE_READ_SECONDS);
    if (!result.success) return std::nullopt;
    std::istringstream words(result.output);
    std::string first, second;
    if (!(words >> first >> second)) return std::nullopt;
    return second;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The profile pointed at the node: its protocol, then every "remote <host> <port>" at the start
// of a line with the node's host and OpenVPN port (the rest of each line stays). `host_field`
// names where the host came from. A value that would break its line is refused.
std::string point_profile_at_node(const std::string& profile, const core::Node& node,
                                  const std::string& host, std::string_view host_field) {
  const std::string row = line_text::row_name("node", node.id, node.name);
  line_text::require_on_line(row, host_field, host, line_text::CLIENT_PROFILE);
  line_text::require_on_line(row, "openvpn_port", node.openvpn_port, line_text::CLIENT_PROFILE);
  line_text::require_on_line(row, "protocol", node.protocol, line_text::CLIENT_PROFILE);
  static const regex::Regex remote_line(R"(^remote [\w\.-]+ \d+)", regex::MULTILINE);
  const std::string text = openvpn::switch_client_transport(profile, node.protocol);
  const std::string remote = "remote " + host + " " + node.openvpn_port;
  return remote_line.sub(text, [&](const regex::Match&) { return remote; });
}

}  // namespace

http::Response download_ovpn(http::Request& request, const OvpnDownloadServices& services) {
  const std::string username = request.view_args["username"];
  if (!admitted(request, services, username)) return not_found_text();
  try {
    std::optional<std::string> text = stored_profile(profile_path(username + ".ovpn"));
    if (!text) return not_found_text();
    return profile_download_reply({*text, username, username + ".ovpn", "config.ovpn"});
  } catch (const std::exception& e) {
    log::error("Download Error (Main): {}", e.what());
    return http::Response("Internal Server Error", 500);
  }
}

http::Response download_ovpn_node(http::Request& request, const OvpnDownloadServices& services) {
  const std::string username = request.view_args["username"];
  const std::string nodename = request.view_args["nodename"];
  if (!is_node_file_part(nodename) || !admitted(request, services, username)) {
    return not_found_text();
  }
  try {
    const std::string file_name = username + "_" + nodename + ".ovpn";
    std::optional<std::string> text = stored_profile(profile_path(file_name));
    if (!text) return not_found_text();
    return profile_download_reply(
        {*text, username + " - " + nodename, file_name, "node_config.ovpn"});
  } catch (const std::exception& e) {
    log::error("Download Error (Node File): {}", e.what());
    return http::Response("Internal Error", 500);
  }
}

http::Response download_specific_ovpn(http::Request& request,
                                      const OvpnDownloadServices& services) {
  const std::string username = request.view_args["username"];
  if (!admitted(request, services, username)) http::abort(404);
  const std::string endpoint_id = request.view_args["endpoint_id"];
  openvpn::EndpointProfile profile;
  {
    db::UnitOfWork uow(services.db);
    profile = openvpn::generate_specific_ovpn_content(
        uow, username, request.view_args["server_type"], route_number(request, "endpoint_id"),
        route_number(request, "port"), request.view_args["protocol"]);
  }
  if (profile.content.empty() || profile.download_name.empty()) {
    return http::Response::json({{"success", false}, {"message", "Config not found"}}, 404);
  }
  return profile_download_reply({profile.content, without_extension(profile.download_name),
                                 profile.download_name, "config_" + endpoint_id + ".ovpn", true});
}

http::Response download_multi_ovpn(http::Request& request, const OvpnDownloadServices& services) {
  const std::string username = request.view_args["username"];
  if (!admitted(request, services, username)) http::abort(404);
  std::pair<std::string, std::string> profile;
  {
    db::UnitOfWork uow(services.db);
    profile = openvpn::generate_multi_ovpn_content(uow, username);
  }
  if (profile.first.empty()) return http::Response("Config generation failed", 500);
  return profile_download_reply(
      {profile.first, without_extension(profile.second), profile.second, "multi_config.ovpn"});
}

http::Response download_node_ovpn(http::Request& request, const OvpnDownloadServices& services) {
  const std::string username = request.view_args["username"];
  if (!admitted(request, services, username)) return to_index(request, PROFILE_NOT_FOUND);
  const std::string node_id = request.view_args["node_id"];
  try {
    std::optional<core::Node> node;
    if (std::optional<int64_t> id = pytext::to_int(node_id)) {
      db::UnitOfWork uow(services.db);
      node = core::nodes().get(uow, *id);
    }
    if (!node) return to_index(request, "Node not found!");
    std::optional<std::string> text = stored_profile(profile_path(username + ".ovpn"));
    if (!text) return to_index(request, PROFILE_NOT_FOUND);
    const std::optional<std::string> template_host = node_template_host(*node);
    const std::string host = template_host.value_or(node->ip_address);
    const std::string_view host_field =
        template_host ? "the remote host of its client template" : "ip_address";
    return profile_download_reply(
        {point_profile_at_node(*text, *node, host, host_field), username + " - " + node->name,
         username + "_" + node->name + ".ovpn", "node_" + node_id + ".ovpn", false,
         line_text::row_name("node", node->id, node->name)});
  } catch (const std::exception& e) {
    log::error("Error in download_node_ovpn: {}", e.what());
    return to_index(request,
                    std::string("Failed to create node OVPN file: ") + db::shown_error_text(e));
  }
}

}  // namespace tarvo::web
