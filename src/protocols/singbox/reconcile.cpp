#include "protocols/singbox/reconcile.hpp"

#include <optional>
#include <set>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/hosting.hpp"
#include "protocols/singbox/inbound_local.hpp"
#include "protocols/singbox/inbound_users.hpp"
#include "protocols/singbox/node_tracking.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/user_validity.hpp"

namespace tarvo::singbox {
namespace {

using Json = pyjson::Json;

// A user with sing-box on, with what every inbound of the run asks of it.
struct Candidate {
  const core::User* user;
  bool valid;
  std::set<std::string> tags;
  std::set<int64_t> nodes;  // the online nodes the user may use
};

bool local_file_has(const std::string& tag) {
  Json config = singbox_load_config();
  auto it = config.find("inbounds");
  if (it == config.end() || !it->is_array()) return false;
  for (const auto& inbound : *it)
    if (inbound.is_object() && inbound.contains("tag") && inbound["tag"] == tag) return true;
  return false;
}

}  // namespace

Json singbox_sync_inbound_users_command(const std::string& inbound_tag, const Json& users) {
  Json command = Json::object();
  command["command"] = "singbox_sync_inbound_users";
  command["inbound_tag"] = inbound_tag;
  command["users"] = users;
  return command;
}

void reconcile_singbox_peers(db::Database& db, httpclient::Client& client) {
  try {
    const timeutil::DateTime now = timeutil::now_local();
    std::vector<core::SingboxInbound> inbounds;
    std::vector<core::User> users;
    std::vector<int64_t> online;
    SingboxSeqSnapshot snapshot;
    {
      db::UnitOfWork uow(db);
      inbounds = core::singbox_inbounds().select(uow, "WHERE is_active = :a", {{"a", true}});
      if (inbounds.empty()) return;
      snapshot = singbox_node_users_seq_snapshot();
      users = core::users().select(uow, "WHERE enable_singbox = :e", {{"e", true}});
      for (const auto& row :
           db::query(uow, "SELECT id FROM node WHERE status = :s", {{"s", std::string("online")}}))
        if (auto id = row.integer("id")) online.push_back(*id);
    }

    std::vector<Candidate> candidates;
    candidates.reserve(users.size());
    for (const auto& user : users) {
      Candidate c{&user, wireguard::wg_user_currently_valid(user, now), {}, {}};
      if (c.valid) {
        for (auto& tag : singbox_allowed_tags(user.allowed_singbox_inbounds))
          c.tags.insert(std::move(tag));
        for (int64_t id : tarvo::nodes::resolve_target_node_ids(user.allowed_nodes, online))
          c.nodes.insert(id);
      }
      candidates.push_back(std::move(c));
    }

    for (const auto& inbound : inbounds) {
      const auto flow = singbox_inbound_flow(inbound);
      // The eligible users, in the database's order, with their entries for this inbound.
      std::vector<std::pair<const Candidate*, Json>> eligible;
      for (const auto& c : candidates) {
        if (!c.valid || !c.tags.contains(inbound.tag)) continue;
        auto credential = singbox_credential_for(*c.user, inbound.type);
        if (!credential || credential->empty()) continue;
        eligible.emplace_back(
            &c, singbox_user_entry(inbound.type, c.user->username, *credential, flow));
      }
      std::set<std::string> servers = singbox_inbound_server_ids(db, inbound.tag);

      if (servers.contains(SINGBOX_MAIN_SERVER)) {
        try {
          Json list = Json::array();
          for (const auto& [c, entry] : eligible) list.push_back(entry);
          if (!local_file_has(inbound.tag)) provision_singbox_inbound_local(inbound);
          singbox_sync_inbound_users_local(inbound.tag, list);
        } catch (const std::exception& e) {
          log::error("[Singbox-Reconcile] local sync failed for {}: {}", log::shown(inbound.tag),
                     e.what());
        }
      }

      for (const auto& server : servers) {
        auto id = singbox_server_node_id(server);
        if (!id) continue;
        std::optional<core::Node> node;
        {
          db::UnitOfWork uow(db);
          node = core::nodes().get(uow, *id);
        }
        if (!node || node->status != "online") continue;
        Json list = Json::array();
        for (const auto& [c, entry] : eligible)
          if (c->nodes.contains(*id)) list.push_back(entry);
        try {
          if (singbox_node_users_need_sync(*node, inbound.tag, list, snapshot))
            nodes::send_command_to_node_agent(
                client, *node,
                Json::array({singbox_sync_inbound_users_command(inbound.tag, list)}));
        } catch (const std::exception& e) {
          log::error("[Singbox-Reconcile] node {} sync failed for {}: {}", *id,
                     log::shown(inbound.tag), e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("reconcile_singbox_peers failed: ") + e.what(), e);
  }
}

}  // namespace tarvo::singbox
