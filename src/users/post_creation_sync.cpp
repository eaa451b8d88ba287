#include "users/post_creation_sync.hpp"

#include <exception>
#include <set>
#include <utility>

#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "core/model/servers.hpp"
#include "nodes/target_nodes.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "protocols/singbox/user_sync.hpp"
#include "protocols/wireguard/instances/credentials.hpp"
#include "protocols/wireguard/instances/push.hpp"
#include "protocols/wireguard/instances/user_peers.hpp"
#include "protocols/wireguard/wg1/local_peers.hpp"
#include "protocols/wireguard/wg1/user_keys.hpp"
#include "users/batch_node_sync.hpp"
#include "users/credential_push.hpp"
#include "users/locked_user.hpp"
#include "users/node_sync.hpp"
#include "users/provisioning.hpp"
#include "users/status.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

bool filled(const std::optional<std::string>& text) {
  return text && !text->empty();
}

std::optional<std::string> filled_or_none(const std::optional<std::string>& text) {
  return filled(text) ? text : std::nullopt;
}

// The texts of a JSON list; an empty text counts as "[]", and text that does not parse or is
// not a list gives none.
std::vector<std::string> json_names(const std::string& text) {
  std::vector<std::string> out;
  Json list;
  try {
    list = pyjson::loads(text.empty() ? "[]" : text);
  } catch (const std::exception&) {
    return out;
  }
  if (!list.is_array()) return out;
  for (const Json& item : list) {
    if (item.is_string()) out.push_back(item.get<std::string>());
  }
  return out;
}

std::optional<core::User> user_row(db::UnitOfWork& uow, const std::string& username) {
  return core::users().first(uow, "WHERE username = :u", {{"u", username}});
}

// The digit ids of a request's node list; none for an empty list, which leaves the choice to
// the user's allowed nodes.
std::optional<std::vector<int64_t>> request_node_ids(const std::vector<std::string>& node_ids) {
  if (node_ids.empty()) return std::nullopt;
  std::vector<int64_t> out;
  for (const std::string& id : node_ids) {
    std::optional<int64_t> value = pytext::isdigit(id) ? pytext::to_int(id) : std::nullopt;
    if (value) out.push_back(*value);
  }
  return out;
}

// A request's switches as far as the row holds them now: a protocol switched off since the
// creation is not pushed.
SyncSwitches held_switches(const SyncSwitches& asked, const core::User& row) {
  return {.enable_l2tp = asked.enable_l2tp && row.enable_l2tp,
          .enable_cisco = asked.enable_cisco && row.enable_cisco,
          .enable_wg1 = asked.enable_wg1 && row.enable_wg1};
}

// The names of `asked`, in its order, that the stored JSON list still holds.
std::vector<std::string> held_names(const std::vector<std::string>& asked,
                                    const std::optional<std::string>& stored) {
  const std::vector<std::string> names = json_names(stored.value_or(""));
  const std::set<std::string> held(names.begin(), names.end());
  std::vector<std::string> out;
  for (const std::string& name : asked) {
    if (held.contains(name)) out.push_back(name);
  }
  return out;
}

// What an API creation's sync may still do for one user, from the request narrowed by the row
// as it is now: each switch, instance and inbound that both hold, and the request's nodes that
// the row still allows (none given: the user's allowed nodes).
struct RequestPart {
  SyncSwitches switches{};
  std::vector<std::string> wg_instances{};
  std::vector<std::string> singbox_inbounds{};
  std::optional<std::vector<int64_t>> node_ids{};
};

RequestPart request_part(const RequestSync& request, const core::User& row) {
  RequestPart part{
      .switches = held_switches(request.switches, row),
      .wg_instances = held_names(request.wg_instances, row.allowed_wg_instances),
      .singbox_inbounds = held_names(request.singbox_inbounds, row.allowed_singbox_inbounds)};
  if (std::optional<std::vector<int64_t>> asked = request_node_ids(request.node_ids)) {
    const std::set<int64_t> allowed = nodes::parse_allowed_node_ids(row.allowed_nodes);
    std::erase_if(*asked, [&](int64_t id) { return !allowed.contains(id); });
    part.node_ids = std::move(asked);
  }
  return part;
}

// One user's steps. Without `request` (a panel creation) the user's stored lists are used, wg1
// only for a user that has it on and is active, and failures of the wg1 credentials are dropped;
// with it (an API creation) the request's lists and nodes, as far as the row holds them, are used
// and wg1 goes with the one credential push to those nodes.
class UserSync {
 public:
  UserSync(db::Database& db, httpclient::Client& node_session, SyncMeta& meta,
           const SyncSwitches& switches, const RequestPart* request = nullptr)
      : db_(db), node_session_(node_session), meta_(meta), switches_(switches), request_(request) {}

  void run() {
    const std::string& name = meta_.username;
    if (switches_.enable_l2tp && filled(meta_.l2tp_password)) {
      l2tp_cisco::manage_l2tp_user_local_single(name, meta_.l2tp_password, "add");
    }
    if (switches_.enable_cisco && filled(meta_.cisco_password)) {
      l2tp_cisco::manage_cisco_user_local_single(name, meta_.cisco_password, "add");
    }
    if (switches_.enable_wg1 && (request_ || meta_.enable_wg1)) add_wg1();
    add_wg_instances();
    add_singbox();
    std::optional<std::string> l2tp = switches_.enable_l2tp ? meta_.l2tp_password : std::nullopt;
    std::optional<std::string> cisco = switches_.enable_cisco ? meta_.cisco_password : std::nullopt;
    if (!request_) {
      sync_single_credential_to_nodes(db_, node_session_, name, l2tp, cisco, "add");
      return;
    }
    sync_single_credential_to_nodes(
        db_, node_session_, name, l2tp, cisco, "add", request_->node_ids,
        filled_or_none(meta_.wg1_public_key), filled_or_none(meta_.wg1_ip),
        switches_.enable_wg1 ? std::optional<std::string>("add") : std::nullopt);
  }

 private:
  // Keys and address for an active user that has none yet; a failure here is dropped.
  void make_wg1_credentials() {
    try {
      db::UnitOfWork uow(db_);
      std::optional<core::User> row = user_row(uow, meta_.username);
      if (!row || !is_user_active(uow, row->username)) return;
      wireguard::ensure_user_wg1_credentials(uow, *row);
      uow.commit();
      meta_.wg1_public_key = row->wg1_public_key;
      meta_.wg1_ip = row->wg1_ip;
    } catch (const std::exception&) {
    }
  }

  // The request form: keys and address whatever the user's state; errors reach the caller.
  void ensure_wg1_credentials() {
    db::UnitOfWork uow(db_);
    std::optional<core::User> row = user_row(uow, meta_.username);
    if (!row || !wireguard::ensure_user_wg1_credentials(uow, *row)) return;
    uow.commit();
    meta_.wg1_public_key = row->wg1_public_key;
    meta_.wg1_ip = row->wg1_ip;
  }

  void add_wg1() {
    if (request_) {
      if (!filled(meta_.wg1_public_key) || !filled(meta_.wg1_ip)) ensure_wg1_credentials();
      if (!filled(meta_.wg1_public_key)) return;
      wireguard::manage_wg1_user_local_single(db_, meta_.username, *meta_.wg1_public_key,
                                              meta_.wg1_ip.value_or(""), "add");
      return;
    }
    if (!filled(meta_.wg1_public_key)) make_wg1_credentials();
    if (!filled(meta_.wg1_public_key) || !filled(meta_.wg1_ip)) return;
    const std::string& name = meta_.username;
    wireguard::manage_wg1_user_local_single(db_, name, *meta_.wg1_public_key, *meta_.wg1_ip, "add");
    std::set<int64_t> ids = strict_allowed_node_ids(meta_.allowed_nodes);
    if (ids.empty()) return;
    sync_single_credential_to_nodes(db_, node_session_, name, std::nullopt, std::nullopt, "add",
                                    std::vector<int64_t>(ids.begin(), ids.end()),
                                    meta_.wg1_public_key, meta_.wg1_ip);
  }

  void add_wg_instances() {
    const std::string& name = meta_.username;
    for (const std::string& instance_name :
         request_ ? request_->wg_instances : json_names(meta_.allowed_wg_instances)) {
      if (instance_name == "wg1") continue;
      std::vector<int64_t> targets;
      std::optional<wireguard::WgInstanceCredentials> credentials;
      {
        db::UnitOfWork uow(db_);
        auto instance =
            core::wireguard_instances().first(uow, "WHERE name = :n", {{"n", instance_name}});
        if (!instance || !instance->is_active.value_or(false)) continue;
        std::optional<core::User> row = user_row(uow, name);
        if (!row) continue;
        if (!wireguard::ensure_user_wg_instance_credentials(uow, *row, instance_name)) continue;
        credentials = wireguard::wg_instance_get_user_credentials(instance_name, name);
        if (!credentials) continue;
        targets = nodes::wg_target_node_ids_for_user(uow, &*row);
      }
      wireguard::manage_wg_user_local(instance_name, name, credentials->public_key,
                                      credentials->allowed_ip, "add");
      wireguard::sync_wg_instance_peer_action_to_nodes(db_, node_session_, name, instance_name,
                                                       "add", credentials->public_key,
                                                       credentials->allowed_ip, targets);
    }
  }

  void add_singbox() {
    std::vector<std::string> tags =
        request_ ? request_->singbox_inbounds : json_names(meta_.allowed_singbox_inbounds);
    if (tags.empty()) return;
    const std::string& name = meta_.username;
    core::User row;
    {
      db::UnitOfWork uow(db_);
      std::optional<core::User> found = user_row(uow, name);
      if (!found) return;
      row = std::move(*found);
      if (!filled(row.singbox_uuid) || !filled(row.singbox_password)) {
        if (ensure_user_singbox_credentials(row)) {
          core::users().update(uow, row);
          uow.commit();
        }
      }
    }
    for (const std::string& tag : tags) {
      std::optional<core::SingboxInbound> inbound;
      {
        db::UnitOfWork uow(db_);
        inbound = core::singbox_inbounds().first(uow, "WHERE tag = :t AND is_active = :a",
                                                 {{"t", tag}, {"a", true}});
      }
      if (!inbound) continue;
      singbox::sync_singbox_user_to_nodes(db_, node_session_, name, tag,
                                          singbox::singbox_credential_for(row, inbound->type),
                                          "add");
    }
  }

  db::Database& db_;
  httpclient::Client& node_session_;
  SyncMeta& meta_;
  const SyncSwitches& switches_;
  const RequestPart* request_;
};

}  // namespace

SyncMeta sync_meta_of(const core::User& row) {
  SyncMeta meta;
  meta.username = row.username;
  meta.l2tp_password = filled_or_none(row.l2tp_password);
  meta.cisco_password = filled_or_none(row.cisco_password);
  meta.enable_wg1 = row.enable_wg1;
  meta.wg1_public_key = row.wg1_public_key;
  meta.wg1_ip = row.wg1_ip;
  meta.allowed_nodes = row.allowed_nodes.value_or("");
  if (filled(row.allowed_wg_instances)) meta.allowed_wg_instances = *row.allowed_wg_instances;
  if (filled(row.allowed_singbox_inbounds)) {
    meta.allowed_singbox_inbounds = *row.allowed_singbox_inbounds;
  }
  meta.in_service = is_user_active(row);
  return meta;
}

void background_sync_task(db::Database& db, httpclient::Client& node_session,
                          std::vector<SyncMeta> meta_list,
                          const std::vector<std::string>& sel_nodes, const SyncSwitches& switches) {
  std::vector<std::string> names;
  for (SyncMeta& meta : meta_list) {
    if (!meta.in_service) continue;
    // Under the user's edit lock, from the row as it is now: an edit, a switch-off or a delete
    // that came since the creation is seen, and a later one waits until these files are written
    // and these nodes told (the lock is held across the user's node pushes, as an edit holds it).
    try {
      with_user_locked(db, meta.username, [&](const core::User& row) {
        SyncMeta now = sync_meta_of(row);
        if (!now.in_service) return;
        names.push_back(now.username);
        UserSync(db, node_session, now, held_switches(switches, row)).run();
      });
    } catch (const std::exception& e) {
      log::error("Sync error for {}: {}", log::shown(meta.username), e.what());
    }
  }
  if (sel_nodes.empty() || names.empty()) return;
  try {
    batch_sync_to_nodes(db, node_session, names, sel_nodes);
  } catch (const std::exception&) {
  }
}

void request_sync_task(db::Database& db, httpclient::Client& node_session,
                       const RequestSync& request) {
  std::vector<std::string> names;
  for (const std::string& name : request.usernames) {
    // As above; a user deleted meanwhile is skipped everywhere, the batch push included.
    with_user_locked(db, name, [&](const core::User& row) {
      if (!is_user_active(row)) return;
      names.push_back(name);
      SyncMeta meta = sync_meta_of(row);
      const RequestPart part = request_part(request, row);
      UserSync(db, node_session, meta, part.switches, &part).run();
    });
  }
  if (!request.node_ids.empty() && !names.empty()) {
    batch_sync_to_nodes(db, node_session, names, request.node_ids);
  }
}

void PostCreationSyncs::start(RequestSync request) {
  post([this, request = std::move(request)] {
    try {
      request_sync_task(db_, node_session_, request);
    } catch (const std::exception& e) {
      log::write_exception(
          log::Level::error,
          std::string("Error in the background sync of API-created users: ") + e.what(), e);
    }
  });
}

void PostCreationSyncs::start(std::vector<SyncMeta> meta_list, std::vector<std::string> sel_nodes,
                              SyncSwitches switches) {
  post([this, meta_list = std::move(meta_list), sel_nodes = std::move(sel_nodes),
        switches]() mutable {
    background_sync_task(db_, node_session_, std::move(meta_list), sel_nodes, switches);
  });
}

void PostCreationSyncs::post(std::function<void()> job) {
  worker_.post(std::move(job));
}

void PostCreationSyncs::drain() {
  worker_.submit([] {}).get();
}

}  // namespace tarvo::users
