#include "protocols/singbox/inbound_servers.hpp"

#include <exception>
#include <functional>

#include "base/log.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/singbox/hosting.hpp"
#include "protocols/singbox/inbound_definition.hpp"
#include "protocols/singbox/inbound_local.hpp"

namespace tarvo::singbox {
namespace {

using pyjson::Json;

// `command_for` sent to each node of `servers`; with `failure` set, an error of one node's
// attempt goes there instead of to the caller.
void each_node(db::Database& db, httpclient::Client& client, const std::set<std::string>& servers,
               const std::function<Json()>& command_for,
               const std::function<void(const std::string&, const std::exception&)>& failure) {
  for (const std::string& server : servers) {
    if (!server.starts_with("node_")) continue;
    try {
      std::optional<core::Node> node = singbox_server_node(db, server);
      if (!node) continue;
      nodes::send_command_to_node_agent(client, *node, Json::array({command_for()}));
    } catch (const std::exception& e) {
      if (!failure) throw;
      failure(server, e);
    }
  }
}

}  // namespace

Json singbox_inbound_provision_command(Json definition) {
  return {{"command", "singbox_inbound_provision"}, {"inbound_definition", std::move(definition)}};
}

Json singbox_inbound_remove_command(const std::string& inbound_tag) {
  return {{"command", "singbox_inbound_remove"}, {"inbound_tag", inbound_tag}};
}

std::optional<core::Node> singbox_server_node(db::Database& db, const std::string& server) {
  std::optional<int64_t> id = singbox_server_node_id(server);
  if (!id) return std::nullopt;
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, *id);
}

void provision_singbox_inbound_on_servers(db::Database& db, httpclient::Client& client,
                                          const core::SingboxInbound& inbound,
                                          const std::set<std::string>& servers) {
  if (servers.count(SINGBOX_MAIN_SERVER)) provision_singbox_inbound_local(inbound);
  each_node(
      db, client, servers,
      [&] { return singbox_inbound_provision_command(singbox_inbound_definition(inbound)); },
      [&](const std::string& server, const std::exception& e) {
        log::error("sing-box provisioning failed for {} on {}: {}", log::shown(inbound.tag),
                   log::shown(server), e.what());
      });
}

void remove_singbox_inbound_from_servers(db::Database& db, httpclient::Client& client,
                                         const std::string& inbound_tag,
                                         const std::set<std::string>& servers, bool guarded) {
  if (servers.count(SINGBOX_MAIN_SERVER)) remove_singbox_inbound_local(inbound_tag);
  std::function<void(const std::string&, const std::exception&)> failure;
  if (guarded) {
    failure = [&](const std::string& server, const std::exception& e) {
      log::error("sing-box removal failed for {} on {}: {}", log::shown(inbound_tag),
                 log::shown(server), e.what());
    };
  }
  each_node(
      db, client, servers, [&] { return singbox_inbound_remove_command(inbound_tag); }, failure);
}

}  // namespace tarvo::singbox
