#include "users/enable.hpp"

#include <atomic>
#include <exception>
#include <filesystem>
#include <thread>
#include <vector>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/live_rooms.hpp"
#include "core/model/servers.hpp"
#include "core/model/stored_json.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "db/schema.hpp"
#include "nodes/absent_nodes.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/l2tp_cisco/credential_file.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/peers_store.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "users/credential_push.hpp"
#include "users/data_record.hpp"
#include "users/disable.hpp"
#include "users/local_credentials.hpp"
#include "users/locked_user.hpp"
#include "users/node_sync.hpp"
#include "users/openvpn_client.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

std::atomic<int> g_network_tasks_in_flight{0};

bool blank(const std::optional<std::string>& value) {
  return !value || value->empty();
}

// The user as the database step left it; the later steps read this copy, not the row.
struct Snapshot {
  core::User user;
  // What keeps the user off the servers once the manual hold is lifted.
  EnableHold hold{};
  // The record for the panel pages; none when it cannot be built (a list text that is not JSON).
  std::optional<Json> full_payload;
};

// Clears the disable state, audits the enable and takes the snapshot; nothing when the user does
// not exist or the step failed (the user then stays as it was, unless the commit went through).
std::optional<Snapshot> mark_enabled(db::Database& db, const std::string& username,
                                     const core::RequestSession* request) {
  try {
    db::UnitOfWork uow(db);
    std::optional<core::User> user =
        core::users().first(uow, "WHERE username = :u", {{"u", username}});
    if (!user) return std::nullopt;
    // The read ends here: on SQLite a write in the same transaction would fail at once, not
    // wait, once another connection has written since the read.
    uow.commit();
    std::optional<std::string> old_reason = user->disable_reason;
    const timeutil::DateTime now = timeutil::now_local();
    const EnableHold hold = enable_hold_of(*user, now);
    // The manual hold is lifted; a run-out time or a used-up limit stays, as the tick stores it.
    user->disable_reason = hold.reason();
    user->disabled_until.reset();
    if (hold.holds()) user->disabled_until = timeutil::add_days(now, ENABLE_HOLD_DAYS);
    // Only the credential columns are written here; the cleared fields follow below, so a
    // failure leaves the user disabled. A user that stays held gets them when it comes back.
    if (!hold.holds() && user->enable_wg1 && !wireguard::ensure_user_wg1_credentials(uow, *user)) {
      return std::nullopt;
    }
    db::execute(uow,
                "UPDATE " + db::quote_identifier("user") +
                    " SET disabled_until = :until, disable_reason = :reason WHERE id = :id",
                {{"until", db::detail::to_value(user->disabled_until)},
                 {"reason", db::detail::to_value(user->disable_reason)},
                 {"id", user->id}});
    // The audit line is written while this transaction holds the write, and commits it: on
    // SQLite the line's own read-then-insert could otherwise lose to another writer.
    std::string performer =
        request && !request->user_role.empty() ? request->user_role : std::string("System");
    core::log_user_action(uow, request, username, "MANUAL_ENABLE",
                          "User manually enabled by " + performer,
                          {.old_value = old_reason, .new_value = user->disable_reason});
    uow.commit();
    Snapshot snapshot{.user = *user, .hold = hold, .full_payload = std::nullopt};
    try {
      snapshot.full_payload = get_user_data_dict(snapshot.user);
    } catch (const pyjson::ParseError& e) {
      log::warning("EnableUser: no live record for {}: {}", log::shown(username), e.what());
    }
    return snapshot;
  } catch (const std::exception& e) {
    log::error("DB Error in enable_user for {}: {}", log::shown(username), e.what());
    return std::nullopt;
  }
}

// The instance names of allowed_wg_instances: none for a text that is no JSON list (named in the
// log once).
std::vector<std::string> instance_names(const core::User& user) {
  std::vector<std::string> names;
  for (const Json& item : core::stored_list(
           {"user", user.id, user.username, "allowed_wg_instances"}, user.allowed_wg_instances)) {
    names.push_back(item.is_string() ? item.get<std::string>() : pytext::str(item));
  }
  return names;
}

void reactivate_wg_instances(db::Database& db, httpclient::Client& node_session,
                             const Snapshot& snapshot) {
  const std::string& username = snapshot.user.username;
  try {
    std::vector<std::string> names = instance_names(snapshot.user);
    if (names.empty()) return;
    db::UnitOfWork uow(db);
    std::optional<core::User> user =
        core::users().first(uow, "WHERE username = :u", {{"u", username}});
    if (!user) return;
    for (const std::string& name : names) {
      if (name == "wg1") continue;
      if (!core::wireguard_instances().first(uow, "WHERE name = :n AND is_active = :a",
                                             {{"n", name}, {"a", true}})) {
        continue;
      }
      if (!wireguard::ensure_user_wg_instance_credentials(uow, *user, name)) continue;
      auto creds = wireguard::wg_instance_get_user_credentials(name, username);
      if (!creds) continue;
      wireguard::manage_wg_user_local(name, username, creds->public_key, creds->allowed_ip, "add");
      std::vector<int64_t> targets = nodes::wg_target_node_ids_for_user(uow, &*user);
      uow.commit();  // ends the read before the nodes are called
      wireguard::sync_wg_instance_peer_action_to_nodes(
          db, node_session, username, name, "add", creds->public_key, creds->allowed_ip, targets);
    }
  } catch (const std::exception& e) {
    log::error("EnableUser: failed to re-activate WG instances for {}: {}", log::shown(username),
               e.what());
  }
}

void reactivate_singbox_inbounds(db::Database& db, httpclient::Client& node_session,
                                 const Snapshot& snapshot) {
  const std::string& username = snapshot.user.username;
  for (const std::string& tag :
       singbox::singbox_allowed_tags(snapshot.user.allowed_singbox_inbounds)) {
    try {
      std::optional<core::SingboxInbound> inbound;
      {
        db::UnitOfWork uow(db);
        inbound = core::singbox_inbounds().first(uow, "WHERE tag = :t", {{"t", tag}});
      }
      if (!inbound) continue;
      std::optional<std::string> credential =
          singbox::singbox_credential_for(snapshot.user, inbound->type);
      if (blank(credential)) continue;
      singbox::sync_singbox_user_to_nodes(db, node_session, username, tag, credential, "add");
    } catch (const std::exception& e) {
      log::error("EnableUser: failed to re-activate sing-box inbound {} for {}: {}",
                 log::shown(tag), log::shown(username), e.what());
    }
  }
}

void drop_ccd_on_online_nodes(db::Database& db, httpclient::Client& node_session,
                              const std::string& username) {
  Json batch = Json::array({node_user_command("delete_ccd", username)});
  nodes::keep_for_absent_nodes(db, {username}, {"delete_ccd"});
  std::vector<core::Node> online;
  {
    db::UnitOfWork uow(db);
    online = core::nodes().select(uow, "WHERE status = :s", {{"s", std::string("online")}});
  }
  for (const core::Node& node : online)
    nodes::send_command_to_node_agent(node_session, node, batch);
}

// Whether the row says the user serves now: no disable end, no reason, nothing that holds it.
bool serves_now(const core::User& row) {
  return !row.disabled_until && blank(row.disable_reason) &&
         !enable_hold_of(row, timeutil::now_local()).holds();
}

// The node part runs under the user's edit lock, from the row as read there: a disable of the
// user that came after the enable has taken it off the nodes already (or waits for this), and the
// nodes are not told to serve it again.
void start_network_tasks(db::Database& db, httpclient::Client& node_session,
                         const std::string& username) {
  try {
    exec::run_detached(g_network_tasks_in_flight, [&db, &node_session, username] {
      with_user_locked(db, username, [&](const core::User& row) {
        if (serves_now(row)) enable_user_network_tasks(db, node_session, username);
      });
    });
  } catch (const std::exception&) {
    // No thread to run them on: the nodes are brought in step by the periodic sync instead.
  }
}

void announce(http::socketio::Server* live, const std::optional<Json>& record) {
  if (!live || !record) return;
  try {
    live->emit("user_full_update", *record, std::string(core::ADMIN_NOTIFICATION_ROOM));
    auto owner = record->find("sub_admin_id");
    if (owner != record->end() && owner->is_number_integer()) {
      live->emit("user_full_update", *record, core::sub_admin_room(owner->get<int64_t>()));
    }
  } catch (const std::exception&) {
    // No thread to run them on: the nodes are brought in step by the periodic sync instead.
  }
}

constexpr const char* WG1_NOT_UPDATED = "WireGuard could not be updated: ";

// Whether wg1 is set up on the main server: its configuration or its base is there.
bool wg1_set_up() {
  std::error_code ec;
  return std::filesystem::exists(paths::real(wireguard::WG1_CONF), ec) ||
         std::filesystem::exists(paths::real(wireguard::WG1_BASE), ec);
}

// Why the main server's wg1 did not take the user's peer, by what was there before the try.
std::string wg1_failure_reason(bool set_up) {
  if (!set_up) return std::string(WG1_NOT_UPDATED) + "WireGuard is not set up on the main server.";
  return std::string(WG1_NOT_UPDATED) +
         "the main server's wg1 did not take the user's peer (the panel's log says why).";
}

// Steps on the main server and the nodes, from the snapshot; each part that fails is added to
// `failures`. With `go_on` the other steps still run; without it the operation ends at the
// first wg1 failure, as a caller that puts the user back on a failure needs (its nodes are then
// not told to serve it). An L2TP or Cisco file that does not take the user is told and never
// ends it: the other protocols serve the user all the same. True when it ran to its end.
bool provision(db::Database& db, httpclient::Client& node_session, http::socketio::Server* live,
               const Snapshot& snapshot, std::vector<std::string>& failures, bool go_on) {
  const core::User& user = snapshot.user;
  const std::string& username = user.username;

  OpenvpnClientFiles client = openvpn_client_files(username);
  if (user.enable_openvpn) {
    files::ensure_dir(CCD_DIR, 0755);
    files::replace(client.ccd_file, "");
  } else {
    std::filesystem::remove(paths::real(client.ccd_file));
  }

  for (std::string& failure : apply_local_l2tp_cisco(user)) failures.push_back(std::move(failure));

  std::optional<std::string> none;
  std::optional<std::string> l2tp_pass = user.enable_l2tp ? user.l2tp_password : none;
  std::optional<std::string> cisco_pass = user.enable_cisco ? user.cisco_password : none;
  if (user.enable_wg1) {
    if (blank(user.wg1_public_key) || blank(user.wg1_ip)) {
      failures.push_back(std::string(WG1_NOT_UPDATED) +
                         "the user has no WireGuard key or address.");
      if (!go_on) return false;
    } else {
      const bool set_up = wg1_set_up();
      if (!wireguard::manage_wg1_user_local_single(db, username, *user.wg1_public_key, *user.wg1_ip,
                                                   "add")) {
        failures.push_back(wg1_failure_reason(set_up));
        if (!go_on) return false;
      }
      // The nodes run wg1 of their own, whatever the main server's did.
      sync_single_credential_to_nodes(db, node_session, username, l2tp_pass, cisco_pass, "add",
                                      std::nullopt, user.wg1_public_key, user.wg1_ip, "add");
    }
  } else if (!blank(user.wg1_public_key)) {
    wireguard::manage_wg1_user_local_single(db, username, *user.wg1_public_key,
                                            user.wg1_ip.value_or(""), "delete");
    sync_single_credential_to_nodes(db, node_session, username, l2tp_pass, cisco_pass, "add",
                                    std::nullopt, user.wg1_public_key, user.wg1_ip, "delete");
  }

  reactivate_wg_instances(db, node_session, snapshot);
  if (user.enable_singbox) reactivate_singbox_inbounds(db, node_session, snapshot);
  if (!user.enable_openvpn) drop_ccd_on_online_nodes(db, node_session, username);

  start_network_tasks(db, node_session, username);
  announce(live, snapshot.full_payload);
  return true;
}

// A user whose time has run out or whose data is used up is taken off every server instead,
// with the reason the enable stored: whatever was left of it before (a tick that had not seen
// it yet) goes too, and its sessions end.
void keep_off(db::Database& db, httpclient::Client& node_session, http::socketio::Server* live,
              const Snapshot& snapshot, std::vector<std::string>& failures,
              const core::RequestSession* request) {
  const std::string& username = snapshot.user.username;
  log::info("EnableUser: {}: {}", log::shown(username), enabled_words(snapshot.hold));
  DisableOutcome off =
      disable_user_outcome(db, node_session, username, Json(*snapshot.hold.reason()), request);
  for (std::string& failure : off.failures) failures.push_back(std::move(failure));
  announce(live, snapshot.full_payload);
}

// An enable's step that threw: logged, and told as the servers not all updated.
void note_failure(const std::string& username, const std::exception& e,
                  std::vector<std::string>& failures) {
  log::error("Failed to enable user {}: {}", log::shown(username), e.what());
  failures.push_back(std::string("The servers could not all be updated: ") + e.what());
}

void tell_failures(const std::string& username, const std::vector<std::string>& failures) {
  for (const std::string& failure : failures) {
    log::warning("Enable of {} partly failed: {}", log::shown(username), failure);
  }
}

EnableOutcome run_enable(db::Database& db, httpclient::Client& node_session,
                         http::socketio::Server* live, const std::string& username,
                         const core::RequestSession* request, bool go_on) {
  EnableOutcome outcome;
  std::optional<Snapshot> snapshot = mark_enabled(db, username, request);
  if (!snapshot) return outcome;
  outcome.stored = true;
  outcome.hold = snapshot->hold;
  try {
    if (snapshot->hold.holds()) {
      keep_off(db, node_session, live, *snapshot, outcome.failures, request);
      outcome.ran_to_end = true;
    } else {
      outcome.ran_to_end = provision(db, node_session, live, *snapshot, outcome.failures, go_on);
    }
  } catch (const std::exception& e) {
    note_failure(username, e, outcome.failures);
  }
  tell_failures(username, outcome.failures);
  return outcome;
}

}  // namespace

EnableOutcome enable_user_outcome(db::Database& db, httpclient::Client& node_session,
                                  http::socketio::Server* live, const std::string& username,
                                  const core::RequestSession* request) {
  return run_enable(db, node_session, live, username, request, /*go_on=*/true);
}

std::string outcome_text(const std::string& done, const std::vector<std::string>& failures) {
  std::string text = done;
  for (const std::string& failure : failures) {
    // Sentences joined into one: a full stop gives way to the semicolon after it.
    if (text.ends_with('.')) text.pop_back();
    text += "; " + failure;
  }
  return text;
}

bool enable_user(db::Database& db, httpclient::Client& node_session, http::socketio::Server* live,
                 const std::string& username, std::optional<int> /*max_clients*/,
                 const core::RequestSession* request) {
  const EnableOutcome outcome =
      run_enable(db, node_session, live, username, request, /*go_on=*/false);
  return outcome.stored && outcome.ran_to_end;
}

EnableOutcome reprovision_user(db::Database& db, httpclient::Client& node_session,
                               http::socketio::Server* live, const std::string& username) {
  EnableOutcome outcome;
  with_user_locked(db, username, [&](const core::User& row) {
    if (!serves_now(row)) {
      log::info("EnableUser: re-provisioning of {} left out: the user is off now.",
                log::shown(username));
      return;
    }
    try {
      Snapshot snapshot{.user = row, .hold = {}, .full_payload = std::nullopt};
      {
        db::UnitOfWork uow(db);
        // The audit line reads before it writes: on SQLite the write lock comes first.
        uow.begin_write();
        if (row.enable_wg1 && !wireguard::ensure_user_wg1_credentials(uow, snapshot.user)) return;
        uow.begin_write();
        // The enable's own audit line, as enable_user writes it; it commits the credentials too.
        core::log_user_action(uow, nullptr, username, "MANUAL_ENABLE",
                              "User manually enabled by System",
                              {.old_value = row.disable_reason, .new_value = std::nullopt});
      }
      try {
        snapshot.full_payload = get_user_data_dict(snapshot.user);
      } catch (const pyjson::ParseError& e) {
        log::warning("EnableUser: no live record for {}: {}", log::shown(username), e.what());
      }
      outcome.stored = true;
      outcome.ran_to_end = provision(db, node_session, live, snapshot, outcome.failures, true);
    } catch (const std::exception& e) {
      note_failure(username, e, outcome.failures);
    }
    tell_failures(username, outcome.failures);
  });
  return outcome;
}

void enable_user_network_tasks(db::Database& db, httpclient::Client& node_session,
                               const std::string& username) {
  try {
    log::info("Worker syncing 'enable' state for user '{}' to all assigned nodes.",
              log::shown(username));
    sync_user_to_nodes(db, node_session, username, "enable");
  } catch (const std::exception& e) {
    log::error("Enable sync to nodes ended for {}: {}", log::shown(username), e.what());
  }
}

int enable_network_tasks_in_flight() {
  return g_network_tasks_in_flight.load();
}

}  // namespace tarvo::users
