#include "users/bulk_delete_task.hpp"

#include <algorithm>
#include <atomic>
#include <exception>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <utility>

#include "base/exec.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "nodes/absent_nodes.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/disconnect.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "users/cert_batch_revoke.hpp"
#include "users/client_file_removal.hpp"
#include "users/credential_push.hpp"
#include "users/crl_push.hpp"
#include "users/main_disconnect.hpp"
#include "users/node_disconnect.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

std::atomic<int> g_in_flight{0};
std::mutex g_hook_mutex;
BulkDeleteCallHook g_hook;

void call_hook(std::string_view call, const std::string& subject) {
  BulkDeleteCallHook hook;
  {
    std::lock_guard<std::mutex> held(g_hook_mutex);
    hook = g_hook;
  }
  if (hook) hook(call, subject);
}

std::string error_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return db::shown_error_text(e);
  } catch (...) {
    return "unknown error";
  }
}

// One call with its own guard; what it throws is handed to `failed` as text, and the run goes
// on. True when the call returned.
template <typename Run, typename Failed>
bool guarded(std::string_view call, const std::string& subject, Run&& run, Failed&& failed) {
  try {
    call_hook(call, subject);
    run();
    return true;
  } catch (...) {
    failed(error_text(std::current_exception()));
    return false;
  }
}

// The same, logged as "[Bulk-Delete] <call> failed for '<user>': <error>".
template <typename Run>
bool guarded_call(std::string_view call, const std::string& username, Run&& run) {
  return guarded(call, username, std::forward<Run>(run), [&](const std::string& error) {
    log::error("[Bulk-Delete] {} failed for '{}': {}", call, log::shown(username), error);
  });
}

void remove_credentials_and_sessions(db::Database& db, const std::string& username) {
  guarded_call("manage_l2tp_user_local_single", username, [&] {
    l2tp_cisco::manage_l2tp_user_local_single(username, std::nullopt, "delete");
  });
  guarded_call("manage_cisco_user_local_single", username, [&] {
    l2tp_cisco::manage_cisco_user_local_single(username, std::nullopt, "delete");
  });
  guarded_call("disconnect_user", username, [&] { disconnect_user(db, username); });
  guarded_call("disconnect_l2tp_user_local", username,
               [&] { l2tp_cisco::disconnect_l2tp_user_local(username); });
  guarded_call("disconnect_cisco_user", username,
               [&] { l2tp_cisco::disconnect_cisco_user(username); });
}

// Purges the record's peers; the extra instances whose purge returned join `touched` once.
void purge_wireguard(db::Database& db, const BulkDeleteWgInfo& info,
                     std::vector<std::string>& touched) {
  const std::string& username = info.username;
  if (info.wg1_public_key && !info.wg1_public_key->empty()) {
    guarded(
        "manage_wg1_user_local_single", username,
        [&] {
          wireguard::manage_wg1_user_local_single(db, username, *info.wg1_public_key,
                                                  info.wg1_ip.value_or(""), "delete");
        },
        [&](const std::string& error) {
          log::error("[Bulk-Delete] wg1 local delete failed for '{}': {}", log::shown(username),
                     error);
        });
  }
  for (const std::string& instance : info.allowed_wg_instances) {
    if (instance == "wg1") continue;
    bool returned = guarded(
        "manage_wg_user_local", username,
        [&] { wireguard::manage_wg_user_local(instance, username, "", "", "delete", true); },
        [&](const std::string& error) {
          log::error("[Bulk-Delete] wg instance '{}' local delete failed for '{}': {}",
                     log::shown(instance), log::shown(username), error);
        });
    if (returned && std::find(touched.begin(), touched.end(), instance) == touched.end()) {
      touched.push_back(instance);
    }
  }
}

// Each instance's whole peer list to its nodes, on a thread of its own, not awaited.
void start_instance_pushes(db::Database& db, httpclient::Client& node_session,
                           const std::vector<std::string>& instances) {
  for (const std::string& instance : instances) {
    try {
      exec::run_detached(g_in_flight, [&db, &node_session, instance] {
        try {
          wireguard::sync_all_wg_peers_to_all_nodes(db, node_session, instance);
        } catch (const std::exception& e) {
          log::error("[Bulk-Delete] sync_all_wg_peers_to_all_nodes failed for '{}': {}",
                     log::shown(instance), e.what());
        }
      });
    } catch (const std::exception& e) {
      log::error("[Bulk-Delete] sync_all_wg_peers_to_all_nodes failed for '{}': {}",
                 log::shown(instance), e.what());
    }
  }
}

// The batch to every node, BULK_DELETE_NODE_POOL at a time; each worker loads its node in a unit
// of work of its own (a node gone by then is skipped) and fails on its own.
void send_node_batches(db::Database& db, httpclient::Client& node_session, const Json& commands,
                       const std::vector<int64_t>& ids) {
  std::vector<std::function<void()>> sends;
  sends.reserve(ids.size());
  for (int64_t id : ids) {
    sends.emplace_back([&db, &node_session, &commands, id] {
      std::optional<core::Node> node;
      {
        db::UnitOfWork uow(db);
        node = core::nodes().get(uow, id);
      }
      if (!node) return;
      call_hook("send_command_to_node_agent", node->ip_address);
      nodes::send_command_to_node_agent(node_session, *node, commands);
    });
  }
  std::vector<exec::TaskReport> reports =
      exec::run_bounded(BULK_DELETE_NODE_POOL, std::move(sends));
  for (std::size_t i = 0; i < reports.size(); ++i) {
    if (reports[i].outcome == exec::Outcome::failed) {
      log::error("[Bulk-Delete] send_command_to_node_agent failed for node {}: {}", ids[i],
                 reports[i].error);
    }
  }
}

void run(db::Database& db, httpclient::Client& node_session,
         const std::vector<std::string>& usernames,
         const std::vector<BulkDeleteWgInfo>& users_wg_info) {
  log::info("Starting bulk delete for {} users...", usernames.size());
  guarded_call("_batch_revoke_main_server", "", [&] { batch_revoke_main_server(usernames); });

  for (const std::string& username : usernames) remove_credentials_and_sessions(db, username);

  std::vector<std::string> touched;
  for (const BulkDeleteWgInfo& info : users_wg_info) purge_wireguard(db, info, touched);
  start_instance_pushes(db, node_session, touched);

  // Failures of the removal are not reported; unsafe names were logged on the way.
  try {
    call_hook("xargs", "");
    remove_files_with_xargs(client_file_paths(usernames, ClientFiles::profile_and_ccd));
  } catch (...) {
  }

  // The nodes that are not online are not sent to: they are owed the removals.
  std::vector<std::string> kinds = {"delete_user_completely", "kill"};
  if (!touched.empty()) kinds.push_back("wg_instance_peer_action");
  nodes::keep_for_absent_nodes(db, usernames, kinds);
  std::vector<int64_t> ids;
  guarded_call("online node lookup", "", [&] { ids = nodes::online_node_ids(db); });
  if (!ids.empty()) {
    const Json commands = bulk_delete_node_commands(usernames);
    if (!commands.empty()) send_node_batches(db, node_session, commands, ids);
  }
  push_revocation_list_after_revoke(db);
  log::info("Background bulk delete finished.");
}

}  // namespace

std::vector<std::string> wg_instance_names(const std::optional<std::string>& stored) {
  std::vector<std::string> names;
  if (!stored || stored->empty()) return names;
  Json list;
  try {
    list = pyjson::loads(*stored);
  } catch (const std::exception&) {
    return names;
  }
  if (!list.is_array()) return names;
  for (const Json& item : list) {
    names.push_back(item.is_string() ? item.get<std::string>() : pytext::str(item));
  }
  return names;
}

BulkDeleteWgInfo bulk_delete_wg_info(const core::User& user) {
  return {.username = user.username,
          .wg1_public_key = user.wg1_public_key,
          .wg1_ip = user.wg1_ip,
          .allowed_wg_instances = wg_instance_names(user.allowed_wg_instances)};
}

Json bulk_delete_node_commands(const std::vector<std::string>& usernames) {
  Json commands = Json::array();
  for (const std::string& username : usernames) {
    try {
      Json pair = Json::array(
          {node_user_command("delete_user_completely", username), kill_command(username)});
      for (Json& command : pair) commands.push_back(std::move(command));
    } catch (const std::exception& e) {
      log::error("[Bulk-Delete] node commands failed for '{}': {}", log::shown(username), e.what());
    }
  }
  return commands;
}

void background_bulk_delete(db::Database& db, httpclient::Client& node_session,
                            const std::vector<std::string>& usernames,
                            const std::vector<BulkDeleteWgInfo>& users_wg_info) {
  try {
    run(db, node_session, usernames, users_wg_info);
  } catch (...) {
    log::error("Error in background bulk delete: {}", error_text(std::current_exception()));
  }
}

void start_bulk_delete(db::Database& db, httpclient::Client& node_session,
                       std::vector<std::string> usernames,
                       std::vector<BulkDeleteWgInfo> users_wg_info,
                       std::vector<CleanupNameHold> holds) {
  exec::run_detached(
      g_in_flight, [&db, &node_session, usernames = std::move(usernames),
                    users_wg_info = std::move(users_wg_info), holds = std::move(holds)]() mutable {
        background_bulk_delete(db, node_session, usernames, users_wg_info);
        holds.clear();
      });
}

int bulk_delete_work_in_flight() {
  return g_in_flight.load();
}

void set_bulk_delete_call_hook(BulkDeleteCallHook hook) {
  std::lock_guard<std::mutex> held(g_hook_mutex);
  g_hook = std::move(hook);
}

}  // namespace tarvo::users
