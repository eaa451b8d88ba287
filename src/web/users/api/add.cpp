#include "web/users/api/add.hpp"

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/user_log.hpp"
#include "db/outage.hpp"
#include "users/creation/run.hpp"
#include "users/creation/warnings.hpp"
#include "users/provisioning.hpp"
#include "web/request/field_error.hpp"
#include "web/request/json_body.hpp"
#include "web/request/outage_answer.hpp"
#include "web/request/panel.hpp"
#include "web/request/reply.hpp"
#include "web/users/api/add_body.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

std::string joined(const std::vector<std::string>& items, const char* separator) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i) out += separator;
    out += items[i];
  }
  return out;
}

// "<username> (<error>)" of each failed result, in order.
std::vector<std::string> failures(const std::vector<Json>& results) {
  std::vector<std::string> out;
  for (const Json& result : results) {
    if (result.value("success", false)) continue;
    const Json& error = result.value("error", Json());
    out.push_back(result.value("username", "") + " (" +
                  (error.is_null() ? std::string("Unknown Error") : pytext::str(error)) + ")");
  }
  return out;
}

// The expiry part of the audit line, from the stored row.
std::string stored_expiry(const core::User& row) {
  if (row.expiry_date) return timeutil::strftime(*row.expiry_date, timeutil::FMT_DATE);
  if (row.activation_type == "flexible_days") {
    return (row.pending_activation_days ? std::to_string(*row.pending_activation_days) : "None") +
           " days (flexible)";
  }
  return "Unlimited";
}

std::string audit_details(const ApiCreation& creation, const core::User& row) {
  const users::NewUserRequest& shared = creation.shared;
  const ReceivedSwitches& s = creation.switches;
  const bool limited = shared.data_limit.has_value();
  const std::string nodes = joined(shared.selected_nodes_ids, ",");
  return "User '" + row.username +
         "' created via API. Max Clients: " + std::to_string(shared.max_clients) +
         ", Data Limit: " + (limited ? pytext::float_repr(*shared.data_limit) : "Unlimited") + " " +
         (limited ? shared.data_limit_unit : "") + ", Activation: " + shared.activation_type +
         " (" + stored_expiry(row) + "), Nodes: " + (nodes.empty() ? "None" : nodes) +
         ", L2TP: " + pytext::str(s.enable_l2tp) + ", Cisco: " + pytext::str(s.enable_cisco) +
         ", WG1: " + pytext::str(s.enable_wg1) + ", sing-box: " + pytext::str(s.enable_singbox) +
         ", OpenVPN: " + pytext::str(s.enable_openvpn);
}

// The users are there once their creations returned: a database that went away meanwhile is
// waited for (a while), and what still fails is logged, never the reply.
void audit(db::Database& db, const ApiCreation& creation, const std::vector<std::string>& names) {
  for (const std::string& name : names) {
    try {
      db::run_through_outage(db, [&](db::UnitOfWork& uow) {
        std::optional<core::User> row =
            core::users().first(uow, "WHERE username = :u", {{"u", name}});
        if (!row) return;
        core::log_user_action(uow, nullptr, name, "CREATE", audit_details(creation, *row),
                              {.performed_by = creation.performer_name});
      });
    } catch (const std::exception& e) {
      log::error("The API's creation line of {} was not written: {}", log::shown(name), e.what());
    }
  }
}

// What the background sync gets: the request's values, narrowed for a sub-admin key by the
// rules each of its creations applied.
users::RequestSync sync_inputs(db::Database& db, const ApiCreation& creation,
                               std::vector<std::string> names) {
  const users::NewUserRequest& shared = creation.shared;
  users::CreationPlan plan{.enable_l2tp = shared.enable_l2tp,
                           .enable_cisco = shared.enable_cisco,
                           .enable_wg1 = shared.enable_wg1,
                           .wg_instances = creation.wg_instances,
                           .singbox_tags = creation.singbox_inbounds,
                           .node_ids = shared.selected_nodes_ids};
  if (creation.sub_admin) {
    db::run_through_outage(db, [&](db::UnitOfWork& uow) {
      users::CreationPlan narrowed = plan;
      users::narrow_to_sub_admin(uow, *creation.sub_admin, narrowed);
      plan = std::move(narrowed);
    });
  }
  return {.usernames = std::move(names),
          .node_ids = std::move(plan.node_ids),
          .switches = {.enable_l2tp = plan.enable_l2tp,
                       .enable_cisco = plan.enable_cisco,
                       .enable_wg1 = plan.enable_wg1},
          .wg_instances = std::move(plan.wg_instances),
          .singbox_inbounds = std::move(plan.singbox_tags)};
}

}  // namespace

http::Response api_add_user(http::Request& request, const UserCreationServices& services) {
  const Json* read = readable_json_body(request);
  if (!read || !pytext::truthy(*read)) return reply(false, BODY_NOT_JSON_MESSAGE, 400);
  const Json& body = *read;
  db::Database& db = services.panel.db();
  const ApiIdentity identity = api_identity(request);
  ApiCreation creation;
  {
    db::UnitOfWork uow(db);
    std::variant<ApiCreation, AddUserRefusal> checked;
    try {
      checked =
          read_api_add_user(uow, body, identity.user_role.value_or(""), identity.sub_admin_id);
    } catch (const FieldError& e) {
      return field_error_reply(e);
    }
    if (const auto* refusal = std::get_if<AddUserRefusal>(&checked)) {
      return reply(false, refusal->message, refusal->status);
    }
    creation = std::move(std::get<ApiCreation>(checked));
  }

  std::vector<Json> results =
      users::run_creations(db, services.node_session, creation.shared, creation.usernames_to_create,
                           {}, API_CREATION_POOL);
  std::vector<std::string> created = users::successful_names(results);
  std::string failed = joined(failures(results), ", ");
  if (users::failed_for_outage(results)) return outage_answer(request);
  if (created.empty()) {
    // One name asked for is one user that failed, not all of a batch.
    return reply(false, creation.is_bulk ? "Failed to create all users. Errors: " + failed
                                         : "Failed to create the user. Error: " + failed);
  }

  audit(db, creation, created);
  try {
    services.syncs.start(sync_inputs(db, creation, created));
  } catch (const std::exception& e) {
    // The periodic reconciliation pushes them to the nodes later.
    log::error("The background sync of the users created through the API was not started: {}",
               e.what());
  }

  std::string message = std::to_string(created.size()) + " user(s) created successfully.";
  if (!creation.is_bulk && creation.username_was_renamed) {
    message += " Note: the requested username was already taken, so it was created as '" +
               created.front() + "' instead.";
  }
  if (!failed.empty()) message += " Failed to create: " + failed;
  const ApiIdentity caller = api_identity(request);
  std::vector<std::string> warnings = users::creation_warnings(
      db, services.node_session, created,
      users::NodeViewer::of(caller.user_role.value_or(""), caller.sub_admin_id));
  Json reply = {{"success", true}, {"message", message}, {"created_users", created}};
  if (!warnings.empty()) reply["warnings"] = warnings;
  return http::Response::json(reply);
}

}  // namespace tarvo::web
