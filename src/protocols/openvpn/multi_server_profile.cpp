#include "protocols/openvpn/multi_server_profile.hpp"

#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <vector>

#include "base/files.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model_users.hpp"
#include "core/settings.hpp"
#include "http/error.hpp"
#include "protocols/openvpn/endpoint_profile.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;

struct ChosenServer {
  std::string host;
  std::string port;
  std::string protocol;
};

// A decimal number without sign, as ids and ports are written.
std::optional<int64_t> id_number(std::string_view text) {
  if (text.empty() || text.size() > 18) return std::nullopt;
  int64_t value = 0;
  for (char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + (c - '0');
  }
  return value;
}

bool is_port(std::string_view text) {
  std::optional<int64_t> value = id_number(text);
  return value && *value >= 1 && *value <= 65535;
}

// The server type and id of an endpoint key: main_config_0, main_tunnel_<id>,
// node_config_<node id> or node_tunnel_<node id>_<profile id> (the profile names the endpoint).
std::optional<std::pair<std::string, int64_t>> endpoint_of_key(std::string_view key) {
  for (const char* type : {"main_config", "main_tunnel", "node_config", "node_tunnel"}) {
    const std::string prefix = std::string(type) + "_";
    if (!key.starts_with(prefix)) continue;
    std::string_view rest = key.substr(prefix.size());
    if (std::string_view(type) == "node_tunnel") {
      auto cut = rest.find('_');
      if (cut == std::string_view::npos || !id_number(rest.substr(0, cut))) return std::nullopt;
      rest = rest.substr(cut + 1);
    }
    std::optional<int64_t> id = id_number(rest);
    if (!id) return std::nullopt;
    return std::make_pair(std::string(type), *id);
  }
  return std::nullopt;
}

// One selection id (<endpoint key>_<port>_<protocol>) as a server to connect to; nothing when
// it is malformed or its endpoint does not resolve.
std::optional<ChosenServer> chosen_server(db::UnitOfWork& uow, const Json& settings,
                                          const Json& selection) {
  if (!selection.is_string()) return std::nullopt;
  const std::string text = selection.get<std::string>();
  auto protocol_cut = text.rfind('_');
  if (protocol_cut == std::string::npos || protocol_cut == 0) return std::nullopt;
  auto port_cut = text.rfind('_', protocol_cut - 1);
  if (port_cut == std::string::npos) return std::nullopt;
  const std::string protocol = text.substr(protocol_cut + 1);
  const std::string port = text.substr(port_cut + 1, protocol_cut - port_cut - 1);
  auto endpoint = endpoint_of_key(std::string_view(text).substr(0, port_cut));
  if (!endpoint || !is_port(port) || !is_protocol_word(protocol)) return std::nullopt;
  std::optional<std::string> host =
      endpoint_remote_address(uow, settings, endpoint->first, endpoint->second);
  if (!host) return std::nullopt;
  return ChosenServer{*host, port, protocol};
}

// The profile without its remote and proto lines (each line read after its leading white space).
std::string without_remote_and_proto(std::string_view profile) {
  const std::string text = pytext::universal_newlines(profile);
  std::string out;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    const std::size_t next = end == std::string::npos ? text.size() : end + 1;
    const std::string line = text.substr(start, next - start);
    const std::string word = pytext::lstrip(line);
    if (!word.starts_with("remote ") && !word.starts_with("remote\t") &&
        !word.starts_with("proto ") && !word.starts_with("proto\t")) {
      out += line;
    }
    start = next;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  return out;
}

}  // namespace

std::pair<std::string, std::string> generate_multi_ovpn_content(db::UnitOfWork& uow,
                                                                const std::string& username) {
  if (core::users().count(uow, "WHERE username = :u", {{"u", username}}) == 0) http::abort(404);
  const Json settings = core::load_settings();
  auto config = settings.find("multi_server_config");
  const bool enabled = config != settings.end() && config->is_object() &&
                       pytext::truthy(config->value("enabled", Json(false)));
  if (!enabled) http::abort(403, "Multi-server feature is not enabled.");
  const std::optional<std::string> base_profile = stored_profile_path(username);
  if (!base_profile) http::abort(404, "Base OVPN file not found!");

  std::vector<ChosenServer> servers;
  auto selected = config->find("selected_servers");
  if (selected != config->end() && selected->is_array()) {
    for (const Json& selection : *selected) {
      if (auto server = chosen_server(uow, settings, selection)) servers.push_back(*server);
    }
  }
  if (servers.empty()) http::abort(400, "No valid servers were selected for this configuration.");

  std::optional<std::string> stored = files::read(*base_profile);
  if (!stored) throw std::runtime_error("open " + *base_profile + ": the file is gone");
  std::string text = without_remote_and_proto(*stored);
  text += "remote-random\n";
  for (const ChosenServer& server : servers) {
    text += "<connection>\nremote " + server.host + " " + server.port + "\nproto " +
            server.protocol + "\n</connection>\n";
  }
  return {std::move(text), username + "_multi_server.ovpn"};
}

}  // namespace tarvo::openvpn
