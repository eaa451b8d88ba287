#include "web/instances/tunnel_download.hpp"

#include <optional>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "core/safe_names.hpp"
#include "core/settings.hpp"
#include "http/error.hpp"
#include "protocols/openvpn/endpoint_profile.hpp"
#include "protocols/openvpn/main_port.hpp"
#include "protocols/openvpn/transport.hpp"
#include "protocols/openvpn/tunnel_profile_reader.hpp"
#include "web/users/file_access.hpp"
#include "web/users/profile_download_reply.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

constexpr const char* PROFILE_TYPE = "application/x-openvpn-profile";
constexpr const char* FALLBACK_NAME = "tunnel_config.ovpn";

// Where the tunnel leads, and the rows its values are kept in (as a refusal names them).
struct TunnelTarget {
  std::string address;
  std::string name;
  std::string port;
  std::string protocol;
  std::string row;
  std::string node_row;  // the node's, for its port and protocol ("" for the main server)
};

std::string member_text(const Json& object, const char* key) {
  auto it = object.find(key);
  if (it == object.end()) return "None";
  return it->is_string() ? it->get<std::string>() : pytext::str(*it);
}

std::optional<TunnelTarget> main_tunnel(int64_t profile_id) {
  const Json settings = core::load_settings();
  const Json* profile = openvpn::find_main_tunnel_profile(settings, profile_id);
  if (!profile) return std::nullopt;
  auto address = profile->find("address");
  if (address == profile->end() || !address->is_string()) return std::nullopt;
  const std::string name = member_text(*profile, "name");
  return TunnelTarget{address->get<std::string>(),
                      name,
                      openvpn::get_current_openvpn_port(),
                      openvpn::get_current_protocol(),
                      line_text::row_name("main tunnel profile", profile_id, name),
                      ""};
}

std::optional<TunnelTarget> node_tunnel(db::UnitOfWork& uow, int64_t profile_id) {
  std::optional<core::TunnelProfile> profile = core::tunnel_profiles().get(uow, profile_id);
  if (!profile) return std::nullopt;
  std::optional<core::Node> node = core::profile_node(uow, *profile);
  if (!node) return std::nullopt;
  return TunnelTarget{profile->address,
                      profile->name,
                      node->openvpn_port,
                      node->protocol,
                      line_text::row_name("tunnel profile", profile->id, profile->name),
                      line_text::row_name("node", node->id, node->name)};
}

// A stored value of the tunnel that would break its line of the profile is refused, naming it.
void require_one_line_each(const TunnelTarget& target) {
  line_text::require_on_line(target.row, "name", target.name, line_text::CLIENT_PROFILE);
  line_text::require_on_line(target.row, "address", target.address, line_text::CLIENT_PROFILE);
  if (target.node_row.empty()) return;
  line_text::require_on_line(target.node_row, "openvpn_port", target.port,
                             line_text::CLIENT_PROFILE);
  line_text::require_on_line(target.node_row, "protocol", target.protocol,
                             line_text::CLIENT_PROFILE);
}

// The tunnel, when it exists and each of its values has the form a profile line may take.
std::optional<TunnelTarget> tunnel_target(db::UnitOfWork& uow, const std::string& server_type,
                                          int64_t profile_id) {
  std::optional<TunnelTarget> target;
  if (server_type == "main") target = main_tunnel(profile_id);
  if (server_type == "node") target = node_tunnel(uow, profile_id);
  if (target) require_one_line_each(*target);
  if (!target || !openvpn::is_profile_address(target->address) ||
      !pytext::is_ascii_digits(target->port) || !openvpn::is_protocol_word(target->protocol)) {
    return std::nullopt;
  }
  return target;
}

std::string download_name(std::string name) {
  for (char& c : name) {
    if (c == ' ' || c == '/') c = '_';
  }
  return name + ".ovpn";
}

}  // namespace

http::Response download_tunnel_ovpn(http::Request& request, const OvpnDownloadServices& services) {
  const std::string username = request.view_args["username"];
  const std::string server_type = request.view_args["server_type"];
  const int64_t profile_id = request.view_args.int_arg("profile_id");
  db::UnitOfWork uow(services.db);
  if (!core::is_safe_username(username) ||
      !may_fetch_user_files(request, uow, services.secret_key, username)) {
    http::abort(404, "User not found.");
  }
  const std::optional<std::string> base_profile = openvpn::stored_profile_path(username);
  if (!base_profile) http::abort(404, "Base OVPN file not found.");
  std::optional<TunnelTarget> tunnel = tunnel_target(uow, server_type, profile_id);
  if (!tunnel) http::abort(404, "Tunnel profile not found.");
  std::optional<std::string> stored = files::read(*base_profile);
  if (!stored) throw std::runtime_error("open " + *base_profile + ": the file is gone");

  const std::string content =
      "# Tunnel Profile: " + tunnel->name + "\n" +
      openvpn::point_profile_at(*stored, tunnel->address, tunnel->port, tunnel->protocol);
  http::Response reply("\xEF\xBB\xBF" + content, 200, PROFILE_TYPE);
  reply.headers.set("Content-Disposition",
                    attachment_disposition(download_name(tunnel->name), FALLBACK_NAME, true));
  return reply;
}

}  // namespace tarvo::web
