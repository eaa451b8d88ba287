#include "protocols/openvpn/multi_server_profile.hpp"

#include <optional>
#include <stdexcept>
#include <string_view>

#include "base/files.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/stored_json.hpp"
#include "core/model/users.hpp"
#include "core/settings.hpp"
#include "http/error.hpp"
#include "protocols/openvpn/endpoint_profile.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;

bool stripped_begins(std::string_view line, std::initializer_list<std::string_view> prefixes) {
  const std::string text = pytext::strip(line);
  for (std::string_view prefix : prefixes) {
    if (text.starts_with(prefix)) return true;
  }
  return false;
}

std::string connection_block(const MultiServerEndpoint& endpoint) {
  const std::string protocol = endpoint.protocol == "tcp" ? "tcp-client" : endpoint.protocol;
  return "<connection>\n  remote " + endpoint.address + " " + endpoint.port + "\n  proto " +
         protocol + "\n</connection>\n";
}

const Json& multi_server_config(const Json& settings) {
  return core::settings_object(settings, "multi_server_config");
}

std::vector<MultiServerEndpoint> selected_endpoints(db::UnitOfWork& uow, const Json& settings,
                                                    const Json& config) {
  std::vector<MultiServerEndpoint> out;
  auto selected = config.find("selected_servers");
  if (selected == config.end() || selected->is_null()) return out;
  if (!selected->is_array()) {
    core::name_passed_over_setting("multi_server_config", *selected,
                                   "under selected_servers that is not a list");
    return out;
  }
  for (const Json& selection_id : *selected) {
    if (auto endpoint = selected_endpoint(uow, settings, selection_id)) {
      out.push_back(std::move(*endpoint));
    }
  }
  return out;
}

}  // namespace

std::string combined_profile_text(std::string_view stored,
                                  const std::vector<MultiServerEndpoint>& endpoints) {
  const std::string text = pytext::universal_newlines(stored);
  std::vector<std::string_view> kept;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    if (!stripped_begins(line, {"remote ", "proto "})) kept.push_back(line);
  }
  std::string blocks = "remote-random\n";
  for (const MultiServerEndpoint& endpoint : endpoints) blocks += connection_block(endpoint);

  std::string out;
  bool inserted = false;
  for (std::string_view line : kept) {
    if (!inserted && stripped_begins(line, {"<ca>", "<cert>", "<key>"})) {
      out += blocks;
      inserted = true;
    }
    out += line;
  }
  if (!inserted) out += "\n" + blocks;
  return out;
}

std::pair<std::string, std::string> generate_multi_ovpn_content(db::UnitOfWork& uow,
                                                                const std::string& username) {
  std::optional<core::User> user =
      core::users().first(uow, "WHERE username = :u", {{"u", username}});
  if (!user) http::abort(404);
  const Json settings = core::load_settings();
  const Json& config = multi_server_config(settings);
  auto enabled = config.find("enabled");
  if (enabled == config.end() || !pytext::truthy(*enabled)) {
    http::abort(403, "Multi-server feature is not enabled.");
  }
  const std::optional<std::string> base_profile = stored_profile_path(username);
  if (!base_profile) http::abort(404, "Base OVPN file not found!");
  std::optional<std::string> stored = files::read(*base_profile);
  if (!stored) throw std::runtime_error("open " + *base_profile + ": the file is gone");

  std::vector<MultiServerEndpoint> endpoints = reseller_tunnel_candidates(uow, *user, settings);
  if (endpoints.empty()) endpoints = selected_endpoints(uow, settings, config);
  if (endpoints.empty()) {
    http::abort(400, "No valid servers were selected for this configuration.");
  }
  return {combined_profile_text(*stored, endpoints), username + "_multi_server.ovpn"};
}

}  // namespace tarvo::openvpn
