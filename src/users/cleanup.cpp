#include "users/cleanup.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <set>
#include <stdexcept>
#include <string_view>
#include <thread>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "core/model/servers.hpp"
#include "db/model.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "users/credential_push.hpp"
#include "users/crl_push.hpp"
#include "users/main_disconnect.hpp"
#include "users/node_disconnect.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

namespace fs = std::filesystem;
using pyjson::Json;

std::atomic<int> g_cleanups_in_flight{0};

bool non_empty(const std::optional<std::string>& value) {
  return value && !value->empty();
}

// One step with its own guard: a failure is logged as
// "[BG-Delete] <step> failed for '<username>': <error>" and the next step runs.
template <typename F>
void guarded(std::string_view step, const std::string& username, F&& run) {
  try {
    run();
  } catch (const std::exception& e) {
    log::error("[BG-Delete] {} failed for '{}': {}", step, log::shown(username), e.what());
  } catch (...) {
    log::error("[BG-Delete] {} failed for '{}': unknown error", step, log::shown(username));
  }
}

// The items of a stored JSON list, each as its text.
std::vector<std::string> list_items(const std::string& text) {
  Json list = pyjson::loads(text);
  if (!list.is_array()) throw std::invalid_argument("not a JSON list: " + text);
  std::vector<std::string> items;
  for (const Json& item : list) {
    items.push_back(item.is_string() ? item.get<std::string>() : pytext::str(item));
  }
  return items;
}

void remove_local_accounts(db::Database& db, httpclient::Client& node_session,
                           const UserCleanup& job) {
  const std::string& username = job.username;
  guarded("Step1 L2TP local delete", username,
          [&] { l2tp_cisco::manage_l2tp_user_local_single(username, std::nullopt, "delete"); });
  guarded("Step1 Cisco local delete", username,
          [&] { l2tp_cisco::manage_cisco_user_local_single(username, std::nullopt, "delete"); });
  if (non_empty(job.wg1_public_key)) {
    guarded("Step1 WG1 local delete", username, [&] {
      wireguard::manage_wg1_user_local_single(db, username, *job.wg1_public_key,
                                              job.wg1_ip.value_or(""), "delete");
    });
  } else {
    log::warning("[BG-Delete] Step1 WG1 local delete skipped for '{}' (no wg1_public_key).",
                 log::shown(username));
  }
  if (non_empty(job.allowed_wg_instances)) {
    guarded("Step1 WG instances local delete", username, [&] {
      for (const std::string& name : list_items(*job.allowed_wg_instances)) {
        if (name == "wg1") continue;
        // Read before the purge removes the entry.
        auto credentials = wireguard::wg_instance_get_user_credentials(name, username);
        wireguard::manage_wg_user_local(name, username, "", "", "delete", /*purge=*/true);
        wireguard::sync_wg_instance_peer_action_to_nodes(
            db, node_session, username, name, "delete",
            credentials ? std::optional<std::string>(credentials->public_key) : std::nullopt);
      }
    });
  }
  if (non_empty(job.allowed_singbox_inbounds)) {
    guarded("Step1 sing-box inbounds local delete", username, [&] {
      for (const std::string& tag : list_items(*job.allowed_singbox_inbounds)) {
        singbox::sync_singbox_user_to_nodes(db, node_session, username, tag, std::nullopt,
                                            "delete");
      }
    });
  }
}

void revoke_and_remove_files(const std::string& username) {
  guarded("Step3 revoke", username, [&] {
    // Its output is dropped and its exit status not looked at; only a run that could not be
    // made or had to be stopped is a failure.
    proc::Result run = revoke_openvpn_client(openvpn_client_files(username));
    if (!run.error.empty()) throw std::runtime_error(run.error);
  });
  guarded("Step4 local file cleanup", username, [&] {
    OpenvpnClientFiles files = openvpn_client_files(username);
    fs::remove(paths::real(files.stored_profile));
    fs::remove(paths::real(files.ccd_file));
  });
}

// The node batch to every target, USER_CLEANUP_NODE_POOL at a time; each worker loads its node
// in a unit of work of its own (a node gone by then is skipped). A worker's exception reaches
// the caller once every worker has ended.
void send_node_batches(db::Database& db, httpclient::Client& node_session,
                       const std::string& username, const std::vector<int64_t>& targets) {
  const Json commands =
      Json::array({node_user_command("delete_user_completely", username), kill_command(username)});
  std::vector<std::function<void()>> sends;
  for (int64_t id : targets) {
    sends.emplace_back([&db, &node_session, &commands, id] {
      std::optional<core::Node> node;
      {
        db::UnitOfWork uow(db);
        node = core::nodes().get(uow, id);
      }
      if (node) nodes::send_command_to_node_agent(node_session, *node, commands);
    });
  }
  for (const exec::TaskReport& report :
       exec::run_bounded(USER_CLEANUP_NODE_POOL, std::move(sends))) {
    if (report.outcome == exec::Outcome::failed) throw std::runtime_error(report.error);
  }
}

}  // namespace

UserCleanup user_cleanup_of(const core::User& user) {
  std::set<int64_t> ids = nodes::parse_allowed_node_ids(user.allowed_nodes);
  return UserCleanup{.username = user.username,
                     .node_ids = {ids.begin(), ids.end()},
                     .wg1_public_key = user.wg1_public_key,
                     .wg1_ip = user.wg1_ip,
                     .allowed_wg_instances = user.allowed_wg_instances,
                     .allowed_singbox_inbounds = user.allowed_singbox_inbounds};
}

std::size_t delete_user_tickets(db::UnitOfWork& uow, const std::string& username) {
  std::vector<int64_t> ids;
  for (const db::Row& row :
       db::query(uow, "SELECT id FROM tickets WHERE username = :u", {{"u", username}})) {
    ids.push_back(*row.integer("id"));
  }
  if (ids.empty()) return 0;
  db::Params params;
  std::string list = db::in_list("t", ids, params);
  db::execute(uow, "DELETE FROM ticket_replies WHERE ticket_id IN (" + list + ")", params);
  db::execute(uow, "DELETE FROM tickets WHERE id IN (" + list + ")", params);
  return ids.size();
}

void delete_user_background_task(db::Database& db, httpclient::Client& node_session,
                                 const UserCleanup& job) {
  const std::string& username = job.username;
  try {
    log::info("[BG-Delete] Starting robust cleanup for '{}' (thread)...", log::shown(username));
    remove_local_accounts(db, node_session, job);
    guarded("Step2 sync_single_credential_to_nodes", username, [&] {
      std::optional<std::vector<int64_t>> targets;
      if (!job.node_ids.empty()) targets = job.node_ids;
      sync_single_credential_to_nodes(db, node_session, username, std::nullopt, std::nullopt,
                                      "delete", targets, job.wg1_public_key, job.wg1_ip);
    });
    revoke_and_remove_files(username);
    std::vector<int64_t> targets;
    guarded("Step5 target node lookup", username, [&] { targets = nodes::online_node_ids(db); });

    timeutil::pause(USER_CLEANUP_PAUSE);

    guarded("Step7 disconnect_user", username, [&] { disconnect_user(db, username); });
    guarded("Step7 disconnect_l2tp_user_local", username,
            [&] { l2tp_cisco::disconnect_l2tp_user_local(username); });
    guarded("Step7 disconnect_cisco_user", username,
            [&] { l2tp_cisco::disconnect_cisco_user(username); });
    if (!targets.empty()) send_node_batches(db, node_session, username, targets);
    // The revoked certificate is refused by every node from here on: the list goes to the
    // online nodes now and to the others when they are next seen online.
    push_revocation_list_after_revoke(db);

    {
      db::UnitOfWork uow(db);
      uow.begin_write();
      delete_user_tickets(uow, username);
      uow.commit();
    }
    log::info("[BG-Delete] User '{}' successfully deleted and cleaned.", log::shown(username));
  } catch (const std::exception& e) {
    log::error("[BG-Delete] Error cleaning up user '{}': {}", log::shown(username), e.what());
  } catch (...) {
    log::error("[BG-Delete] Error cleaning up user '{}': unknown error", log::shown(username));
  }
}

void start_user_cleanup(db::Database& db, httpclient::Client& node_session, UserCleanup job,
                        CleanupNameHold hold) {
  exec::run_detached(g_cleanups_in_flight,
                     [&db, &node_session, job = std::move(job), hold = std::move(hold)]() mutable {
                       delete_user_background_task(db, node_session, job);
                       // The name is free again before the clean-up is counted out.
                       hold.release();
                     });
}

int user_cleanups_in_flight() {
  return g_cleanups_in_flight.load();
}

}  // namespace tarvo::users
