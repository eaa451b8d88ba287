#include "protocols/singbox/user_sync.hpp"

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "protocols/singbox/hosting.hpp"
#include "protocols/singbox/inbound_users.hpp"

namespace tarvo::singbox {
namespace {

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json(nullptr);
}

std::optional<core::Node> node_row(db::Database& db, int64_t id) {
  db::UnitOfWork uow(db);
  return core::nodes().get(uow, id);
}

std::optional<core::User> user_row(db::Database& db, const std::string& username) {
  db::UnitOfWork uow(db);
  return core::users().first(uow, "WHERE username = :u", {{"u", username}});
}

std::optional<core::SingboxInbound> active_inbound(db::Database& db, const std::string& tag) {
  db::UnitOfWork uow(db);
  return core::singbox_inbounds().first(uow, "WHERE tag = :t AND is_active = :a",
                                        {{"t", tag}, {"a", true}});
}

// Sends `command` to every node among the hosting servers of `tag` that is in `wanted`.
template <typename OnError>
void send_to_wanted_nodes(db::Database& db, httpclient::Client& client, const std::string& tag,
                          const std::set<int64_t>& wanted, const Json& command,
                          OnError&& on_error) {
  for (const auto& server : singbox_inbound_server_ids(db, tag)) {
    auto id = singbox_server_node_id(server);
    if (!id || !wanted.contains(*id)) continue;
    auto node = node_row(db, *id);
    if (!node) continue;
    try {
      nodes::send_command_to_node_agent(client, *node, Json::array({command}));
    } catch (const std::exception& e) {
      on_error(*id, e);
    }
  }
}

}  // namespace

std::optional<std::string> singbox_credential_for(const core::User& user,
                                                  const std::string& inbound_type) {
  return inbound_type == "vless" || inbound_type == "vmess" ? user.singbox_uuid
                                                            : user.singbox_password;
}

std::optional<std::string> singbox_inbound_flow(const core::SingboxInbound& inbound) {
  if (inbound.type == "vless" && inbound.flow && !inbound.flow->empty()) return inbound.flow;
  return std::nullopt;
}

Json singbox_user_action_command(const std::string& username, const std::string& inbound_tag,
                                 const std::optional<std::string>& credential,
                                 const std::string& action, const std::optional<std::string>& flow,
                                 bool with_flow) {
  Json command = Json::object();
  command["command"] = "singbox_user_action";
  command["username"] = username;
  command["inbound_tag"] = inbound_tag;
  command["credential"] = optional_text(credential);
  command["action"] = action;
  if (with_flow) command["flow"] = optional_text(flow);
  return command;
}

std::set<int64_t> singbox_node_id_set(const Json& node_ids) {
  std::set<int64_t> ids;
  if (!node_ids.is_array()) return ids;
  for (const auto& value : node_ids) {
    std::string text = pytext::strip(pytext::str(value));
    if (text.empty() || !pytext::isdecimal(text)) continue;
    if (auto id = pytext::to_int(text)) ids.insert(*id);
  }
  return ids;
}

std::vector<std::string> singbox_allowed_tags(const std::optional<std::string>& allowed_json) {
  std::vector<std::string> tags;
  if (!allowed_json || allowed_json->empty()) return tags;
  Json parsed;
  try {
    parsed = pyjson::loads(*allowed_json);
  } catch (const pyjson::ParseError&) {
    return tags;
  }
  if (!parsed.is_array()) return tags;
  for (const auto& tag : parsed)
    tags.push_back(tag.is_string() ? tag.get<std::string>() : pytext::str(tag));
  return tags;
}

void sync_singbox_user_to_nodes(db::Database& db, httpclient::Client& client,
                                const std::string& username, const std::string& inbound_tag,
                                const std::optional<std::string>& credential,
                                const std::string& action) {
  std::set<std::string> servers = singbox_inbound_server_ids(db, inbound_tag);
  std::optional<std::string> flow;
  try {
    db::UnitOfWork uow(db);
    if (auto inbound = core::singbox_inbounds().first(uow, "WHERE tag = :t", {{"t", inbound_tag}}))
      flow = singbox_inbound_flow(*inbound);
  } catch (const std::exception&) {
    flow.reset();
  }
  if (servers.contains(SINGBOX_MAIN_SERVER)) {
    try {
      manage_singbox_user_local_single(username, inbound_tag, credential, action, flow);
    } catch (const std::exception& e) {
      log::error("sing-box local sync failed for {}/{}: {}", log::shown(username),
                 log::shown(inbound_tag), e.what());
    }
  }
  Json batch =
      Json::array({singbox_user_action_command(username, inbound_tag, credential, action, flow)});
  for (const auto& server : servers) {
    auto id = singbox_server_node_id(server);
    if (!id) continue;
    auto node = node_row(db, *id);  // a database error reaches the caller
    if (!node) continue;
    try {
      nodes::send_command_to_node_agent(client, *node, batch);
    } catch (const std::exception& e) {
      log::error("sing-box node sync failed for {}/{} on node {}: {}", log::shown(username),
                 log::shown(inbound_tag), *id, e.what());
    }
  }
}

void add_singbox_user_to_nodes(db::Database& db, httpclient::Client& client,
                               const std::string& username, const Json& node_ids) {
  try {
    std::set<int64_t> wanted = singbox_node_id_set(node_ids);
    if (wanted.empty()) return;
    auto user = user_row(db, username);
    if (!user || !user->enable_singbox) return;
    for (const auto& tag : singbox_allowed_tags(user->allowed_singbox_inbounds)) {
      auto inbound = active_inbound(db, tag);
      if (!inbound) continue;
      auto credential = singbox_credential_for(*user, inbound->type);
      if (!credential || credential->empty()) continue;
      Json command = singbox_user_action_command(username, tag, credential, "add",
                                                 singbox_inbound_flow(*inbound));
      send_to_wanted_nodes(
          db, client, tag, wanted, command, [&](int64_t id, const std::exception& e) {
            log::error("sing-box added-node provision failed for {}/{} on node {}: {}",
                       log::shown(username), log::shown(tag), id, e.what());
          });
    }
  } catch (const std::exception& e) {
    log::error("add_singbox_user_to_nodes failed for {}: {}", log::shown(username), e.what());
  }
}

void remove_singbox_user_from_nodes(db::Database& db, httpclient::Client& client,
                                    const std::string& username, const Json& node_ids) {
  try {
    std::set<int64_t> wanted = singbox_node_id_set(node_ids);
    if (wanted.empty()) return;
    auto user = user_row(db, username);
    if (!user) return;
    for (const auto& tag : singbox_allowed_tags(user->allowed_singbox_inbounds)) {
      Json command =
          singbox_user_action_command(username, tag, std::nullopt, "delete", std::nullopt, false);
      send_to_wanted_nodes(
          db, client, tag, wanted, command, [&](int64_t id, const std::exception& e) {
            log::error("sing-box removed-node cleanup failed for {}/{} on node {}: {}",
                       log::shown(username), log::shown(tag), id, e.what());
          });
    }
  } catch (const std::exception& e) {
    log::error("remove_singbox_user_from_nodes failed for {}: {}", log::shown(username), e.what());
  }
}

}  // namespace tarvo::singbox
