#include "users/bulk_creation_task.hpp"

#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/safe_names.hpp"
#include "protocols/l2tp_cisco/cisco_ocpasswd.hpp"
#include "protocols/l2tp_cisco/l2tp_secrets.hpp"
#include "users/batch_node_sync.hpp"
#include "users/credential_push.hpp"
#include "users/locked_user.hpp"
#include "users/provisioning.hpp"
#include "users/status.hpp"
#include "users/sub_links_file.hpp"
#include "users/subscription_token.hpp"

namespace tarvo::users {
namespace {

bool filled(const std::optional<std::string>& text) {
  return text && !text->empty();
}

// The given password for every user, else a fresh one per user when the protocol is on.
std::optional<std::string> password_for(const std::optional<std::string>& given, bool enabled) {
  if (filled(given)) return given;
  if (enabled) return core::generate_l2tp_password();
  return std::nullopt;
}

// Under the user's edit lock, from the row as read there: a user deleted or out of service since
// its creation gets nothing, and a protocol the row has switched off since is not pushed (the
// lock is held across the user's node push, as an edit holds it). True when the user was pushed.
bool push_credentials(db::Database& db, httpclient::Client& node_session,
                      const std::string& username, const BulkCreationParams& params) {
  bool pushed = false;
  with_user_locked(db, username, [&](const core::User& row) {
    if (!is_user_active(row)) return;
    pushed = true;
    const bool l2tp = params.enable_l2tp && row.enable_l2tp;
    const bool cisco = params.enable_cisco && row.enable_cisco;
    if (l2tp && filled(row.l2tp_password)) {
      l2tp_cisco::manage_l2tp_user_local_single(username, row.l2tp_password, "add");
    }
    if (cisco && filled(row.cisco_password)) {
      l2tp_cisco::manage_cisco_user_local_single(username, row.cisco_password, "add");
    }
    sync_single_credential_to_nodes(db, node_session, username,
                                    l2tp ? row.l2tp_password : std::nullopt,
                                    cisco ? row.cisco_password : std::nullopt, "add");
  });
  return pushed;
}

}  // namespace

void bulk_user_creation_task(db::Database& db, httpclient::Client& node_session,
                             const std::string& secret_key,
                             const std::vector<std::string>& usernames,
                             const BulkCreationParams& params) {
  std::vector<std::string> successful;
  for (const std::string& name : usernames) {
    NewUserRequest request{
        .username = name,
        .max_clients = params.max_clients,
        .data_limit = params.data_limit,
        .data_limit_unit = params.data_limit_unit,
        .notes = params.notes,
        .activation_type = params.activation_type,
        .pending_days = params.pending_days,
        .expiry_date = params.expiry_date,
        .sub_admin_id_to_assign = params.sub_admin_id,
        .selected_nodes_ids = params.selected_nodes,
        .enable_l2tp = params.enable_l2tp,
        .l2tp_password = password_for(params.l2tp_password, params.enable_l2tp),
        .enable_cisco = params.enable_cisco,
        .cisco_password = password_for(params.cisco_password, params.enable_cisco),
        .sync_secrets = false,
    };
    pyjson::Json result = create_and_provision_user(db, node_session, request);
    if (result.value("success", false)) {
      successful.push_back(name);
      log::info("Bulk: User {} created.", log::shown(name));
    }
  }
  if (successful.empty()) return;
  std::vector<std::string> pushed;
  for (const std::string& name : successful) {
    if (push_credentials(db, node_session, name, params)) pushed.push_back(name);
  }
  if (!params.selected_nodes.empty() && !pushed.empty()) {
    batch_sync_to_nodes(db, node_session, pushed, params.selected_nodes);
  }
  write_sub_links_file(successful, [&](const std::string& name) {
    return get_subscription_url_for_user(db, secret_key, name);
  });
}

}  // namespace tarvo::users
