#include "web/users/api/edit.hpp"

#include <exception>
#include <optional>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/user_log.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"
#include "users/data_record.hpp"
#include "users/edit/user_edit.hpp"
#include "web/request/api_performer.hpp"
#include "web/request/api_scope.hpp"
#include "web/request/field_error.hpp"
#include "web/request/json_body.hpp"
#include "web/request/panel.hpp"
#include "web/request/user_scope.hpp"
#include "web/users/api/edit_fields.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

http::Response refuse(int status, const std::string& message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

std::string joined(const std::vector<std::string>& changes) {
  std::string out;
  for (const std::string& change : changes) out += (out.empty() ? "" : "; ") + change;
  return out;
}

}  // namespace

http::Response api_edit_user(http::Request& request, const UserCreationServices& services) {
  db::Database& db = services.panel.db();
  const std::string username = request.view_args["username"];
  db::UnitOfWork uow(db);
  std::optional<core::User> found = find_user_by_name(uow, username);
  if (!found || !api_key_sees_user(request, *found)) return api_user_not_found();
  const Json* read = readable_json_body(request);
  if (!read || !pytext::truthy(*read) || !read->is_object()) {
    return refuse(400, "Request body must be JSON and not empty");
  }
  const Json& body = *read;
  const std::string performer = api_performer_name(uow, request);
  Json form_data;
  try {
    form_data = api_edit_form_data(uow, body);
  } catch (const FieldError& e) {
    return field_error_reply(e);
  }

  try {
    // No connection is held while the lock is waited for: the batch that holds it needs one.
    uow.release();
    exec::KeyLocks::Guard edit_lock = users::lock_user_edit(found->id);
    core::User user = core::users().get(uow, found->id).value_or(*found);
    const Json before = tracked_user_fields(user);

    const ApiIdentity identity = api_identity(request);
    users::EditServices edit{
        .db = db,
        .node_session = services.node_session,
        .live = services.live,
        .viewer = users::NodeViewer::of(identity.user_role.value_or(""), identity.sub_admin_id)};
    users::EditResult result = users::update_user_logic_locked(edit, uow, user, form_data, true);
    if (!result.ok || !result.user) return refuse(400, result.message);

    const std::vector<std::string> changes =
        tracked_changes(before, tracked_user_fields(*result.user));
    if (!changes.empty()) {
      core::log_user_action(uow, nullptr, username, "UPDATE",
                            "User updated via API: " + joined(changes),
                            {.performed_by = performer});
    }
    Json reply = {{"success", true},
                  {"message", result.message},
                  {"user", users::get_user_data_dict(*result.user)}};
    if (!result.warnings.empty()) reply["warnings"] = result.warnings;
    return http::Response::json(reply);
  } catch (const std::exception& e) {
    try {
      uow.rollback();
    } catch (const std::exception& again) {
      log::error("API Error in edit_user for {}: rollback failed: {}", log::shown(username),
                 again.what());
    }
    log::write_exception(log::Level::error,
                         "API Error in edit_user for " + log::shown(username) + ": " + e.what(), e);
    return refuse(500,
                  std::string("An internal server error occurred: ") + db::shown_error_text(e));
  }
}

}  // namespace tarvo::web
