#include "web/users/bulk_delete_users.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "db/model.hpp"
#include "users/bulk_delete_task.hpp"
#include "users/cleanup.hpp"
#include "users/cleanup_names.hpp"
#include "users/main_disconnect.hpp"
#include "web/request/guards.hpp"
#include "web/request/reply.hpp"
#include "web/users/list/query.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The WHERE clause of the selection over the scope; "" when the type selects nobody.
std::string selection(const std::string& delete_type) {
  if (delete_type == "disabled") return "disabled_until IS NOT NULL";
  if (delete_type == "expired") {
    return "((expiry_date IS NOT NULL AND expiry_date <= :now) OR (data_limit IS NOT NULL AND "
           "COALESCE(" +
           data_limit_reached_condition() + ", FALSE)))";
  }
  return "";
}

// `sql_head` + an IN list of the ids, run in slices of BULK_DELETE_IDS_PER_STATEMENT.
void delete_by_ids(db::UnitOfWork& uow, const std::string& sql_head,
                   const std::vector<int64_t>& ids) {
  for (std::size_t from = 0; from < ids.size(); from += BULK_DELETE_IDS_PER_STATEMENT) {
    std::size_t to = std::min(ids.size(), from + BULK_DELETE_IDS_PER_STATEMENT);
    std::vector<int64_t> slice(ids.begin() + from, ids.begin() + to);
    db::Params params;
    std::string list = db::in_list("i", slice, params);
    db::execute(uow, sql_head + " (" + list + ")", params);
  }
}

}  // namespace

http::Response bulk_delete_users(http::Request& request, db::Database& db,
                                 httpclient::Client& node_session) {
  const core::RequestSession viewer = audit_session(request);
  if (viewer.user_role != "main_admin" && viewer.user_role != "sub_admin") {
    return reply(403, "Permission denied.");
  }
  const Json& body = request.json();
  if (!body.is_object()) throw std::runtime_error("the request body is not a JSON object");
  const Json delete_type = body.contains("delete_type") ? body["delete_type"] : Json();
  if (!pytext::truthy(delete_type)) return reply(400, "Delete type not specified.");

  db::Params params;
  std::string where =
      delete_type.is_string() ? selection(delete_type.get<std::string>()) : std::string();
  if (where.empty()) return reply(200, "No users found matching criteria.");
  if (delete_type == "expired") params.emplace_back("now", timeutil::now_local());
  if (viewer.user_role == "sub_admin") {
    where = "sub_admin_id = :owner AND " + where;
    params.emplace_back("owner", viewer.sub_admin_id ? db::Value(*viewer.sub_admin_id)
                                                     : db::Value(std::monostate{}));
  } else {
    where = "sub_admin_id IS NULL AND " + where;
  }

  {
    // What the users' sessions moved is counted into their rows while they are there, their
    // WireGuard peers on the main server to their last byte.
    std::vector<core::User> doomed;
    {
      db::UnitOfWork look(db);
      doomed = core::users().select_columns(
          look, {"username", "wg1_public_key", "allowed_wg_instances"}, "WHERE " + where, params);
    }
    if (!doomed.empty())
      users::count_before_deletion(doomed,
                                   "the deletion of " + std::to_string(doomed.size()) + " users");
  }
  db::UnitOfWork uow(db);
  try {
    uow.begin_write();
    std::vector<core::User> selected = core::users().select_columns(
        uow, {"username", "wg1_public_key", "wg1_ip", "allowed_wg_instances"},
        "WHERE " + where + " ORDER BY id", params);
    if (selected.empty()) {
      uow.rollback();
      return reply(200, "No users found matching criteria.");
    }
    std::vector<std::string> usernames;
    std::vector<int64_t> ids;
    std::vector<users::BulkDeleteWgInfo> wg_info;
    // Taken before the removal commits, so that no creation finds a name free while the
    // clean-up of its accounts is still to come.
    std::vector<users::CleanupNameHold> holds;
    for (const core::User& user : selected) {
      usernames.push_back(user.username);
      ids.push_back(user.id);
      wg_info.push_back(users::bulk_delete_wg_info(user));
      holds.emplace_back(user.username);
    }
    for (const std::string& username : usernames) users::delete_user_tickets(uow, username);
    delete_by_ids(uow, "DELETE FROM user_hwid WHERE user_id IN", ids);
    delete_by_ids(uow, "DELETE FROM \"user\" WHERE id IN", ids);
    uow.commit();

    users::start_bulk_delete(db, node_session, usernames, std::move(wg_info), std::move(holds));
    return reply(200, "Process started. " + std::to_string(usernames.size()) +
                          " users are being deleted in background.");
  } catch (const std::exception&) {
    try {
      uow.rollback();
    } catch (const std::exception&) {
    }
    throw;
  }
}

}  // namespace tarvo::web
