#include "protocols/wireguard/instances/sync_worker.hpp"

#include <chrono>
#include <map>
#include <set>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "core/model/users.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/wireguard/instances/config.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/user_validity.hpp"

namespace tarvo::wireguard {
namespace {

// The instance names of a user's allowed_wg_instances; text that is not a JSON list of names
// gives none.
bool lists_instance(const std::optional<std::string>& allowed, const std::string& name) {
  if (!allowed || allowed->empty()) return false;
  try {
    pyjson::Json list = pyjson::loads(*allowed);
    if (list.is_array()) {
      for (const pyjson::Json& item : list) {
        if (item.is_string() && item.get<std::string>() == name) return true;
      }
    } else if (list.is_object()) {
      return list.contains(name);
    } else if (list.is_string()) {
      return list.get<std::string>().find(name) != std::string::npos;
    }
  } catch (...) {
  }
  return false;
}

struct InstanceWork {
  std::string name;
  bool on_main = false;
  std::vector<core::Node> nodes{};
  std::map<int64_t, UsernameSet> allowed{};
};

}  // namespace

void wg_instance_sync_cycle(db::Database& db, httpclient::Client& client) {
  try {
    std::vector<core::WireGuardInstance> instances;
    timeutil::DateTime now = timeutil::now_local();
    std::optional<std::vector<core::Node>> online;
    db::UnitOfWork uow(db);
    instances =
        core::wireguard_instances().select(uow, "WHERE is_active = :a ORDER BY id", {{"a", true}});
    for (const core::WireGuardInstance& inst : instances) {
      if (inst.name == "wg1") continue;
      InstanceWork work{.name = inst.name};
      std::set<std::string> hosting;
      for (std::string& server : core::wireguard_servers().servers_of(uow, inst.id)) {
        hosting.insert(std::move(server));
      }
      work.on_main = hosting.contains("main");
      if (!online) {
        online = core::nodes().select(uow, "WHERE status = :s ORDER BY id",
                                      {{"s", std::string("online")}});
      }
      std::vector<int64_t> online_node_ids;
      for (const core::Node& node : *online) {
        if (!hosting.contains("node_" + std::to_string(node.id))) continue;
        work.nodes.push_back(node);
        online_node_ids.push_back(node.id);
        work.allowed[node.id];
      }
      if (!work.nodes.empty()) {
        for (const core::User& user : core::users().select(uow, "ORDER BY id")) {
          if (!lists_instance(user.allowed_wg_instances, inst.name)) continue;
          if (!wg_user_currently_valid(user, now)) continue;
          for (int64_t id : nodes::resolve_target_node_ids(user.allowed_nodes, online_node_ids)) {
            auto it = work.allowed.find(id);
            if (it != work.allowed.end()) it->second.insert(user.username);
          }
        }
      }
      // The rows are read; no connection is held while commands run and nodes answer.
      uow.release();
      if (work.on_main) {
        wg_instance_build_conf_from_db(work.name);
        wg_instance_apply_conf(work.name);
      }
      for (const core::Node& node : work.nodes) {
        try {
          sync_wg_peers_to_node(client, work.name, node, work.allowed[node.id]);
        } catch (...) {
        }
      }
    }
  } catch (const std::exception& e) {
    log::error("WG instance sync worker error: {}", e.what());
  }
}

void wg_instance_sync_worker_loop(db::Database& db, httpclient::Client& client,
                                  const WgSleep& sleep) {
  while (sleep(WG_INSTANCE_SYNC_INTERVAL)) wg_instance_sync_cycle(db, client);
}

WgInstanceSyncWorker::WgInstanceSyncWorker(db::Database& db, httpclient::Client& client,
                                           WgSleep sleep)
    : db_(db), client_(client), sleep_(std::move(sleep)) {}

WgInstanceSyncWorker::~WgInstanceSyncWorker() {
  stop();
}

void WgInstanceSyncWorker::start() {
  thread_.start(
      [this] {
        wg_instance_sync_worker_loop(db_, client_, [this](double seconds) {
          if (thread_.stopping()) return false;
          if (sleep_) return sleep_(seconds) && !thread_.stopping();
          return thread_.wait_for(seconds);
        });
      },
      "WireGuard instance sync worker");
}

void WgInstanceSyncWorker::stop() {
  thread_.stop();
}

}  // namespace tarvo::wireguard
