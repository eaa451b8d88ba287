#include "core/user_log.hpp"

#include <algorithm>
#include <exception>
#include <string_view>
#include <unordered_map>
#include <unordered_set>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/audit.hpp"
#include "db/error_text.hpp"
#include "db/model.hpp"

namespace tarvo::core {
namespace {

// The savepoints keep a failed audit statement from undoing the caller's changes (a failed
// statement aborts the whole transaction on PostgreSQL).
constexpr const char* kEntry = "user_log_entry";
constexpr const char* kPerformer = "user_log_performer";

void savepoint(db::UnitOfWork& uow, const char* name) {
  db::execute(uow, std::string("SAVEPOINT ") + name);
}
void release(db::UnitOfWork& uow, const char* name) {
  db::execute(uow, std::string("RELEASE SAVEPOINT ") + name);
}
void roll_back_to(db::UnitOfWork& uow, const char* name) {
  db::execute(uow, std::string("ROLLBACK TO SAVEPOINT ") + name);
  release(uow, name);
}

std::string performer_of(db::UnitOfWork& uow, const RequestSession* request,
                         const UserActionValues& values) {
  if (values.performed_by && !values.performed_by->empty()) return *values.performed_by;
  if (!request) return "System";
  if (request->user_role == "main_admin") return "Main Admin";
  if (request->user_role != "sub_admin") return "System";
  savepoint(uow, kPerformer);
  try {
    db::Params params{{"id", request->sub_admin_id ? db::Value(*request->sub_admin_id)
                                                   : db::Value(std::monostate{})}};
    auto rows = db::query(uow, "SELECT username FROM sub_admin WHERE id = :id LIMIT 1", params);
    release(uow, kPerformer);
    if (!rows.empty() && rows.front()["username"]) {
      return "Sub-Admin: " + *rows.front()["username"];
    }
  } catch (const std::exception& e) {
    log::console(std::string("LOG ERROR: Could not determine performer - ") + e.what());
    roll_back_to(uow, kPerformer);
  }
  return "System";
}

std::optional<int64_t> acting_sub_admin(const RequestSession* request,
                                        const UserActionValues& values) {
  if (values.sub_admin_id_value && *values.sub_admin_id_value != 0) {
    return values.sub_admin_id_value;
  }
  if (request && request->user_role == "sub_admin") return request->sub_admin_id;
  return std::nullopt;
}

void report_failure(const std::exception& e) {
  log::console(std::string("LOG CRITICAL ERROR: ") + e.what());
  log::error("Error logging user action: {}", e.what());
}

// Inserts the row in the caller's transaction; the performer's text, or nothing (and no row)
// for an unknown user. Errors reach the caller.
std::optional<std::string> insert_entry(db::UnitOfWork& uow, const RequestSession* request,
                                        const std::string& username, const std::string& action_type,
                                        const std::optional<std::string>& details,
                                        const UserActionValues& values) {
  auto owner = db::query(uow, "SELECT sub_admin_id FROM \"user\" WHERE username = :u LIMIT 1",
                         {{"u", username}});
  if (owner.empty()) {
    log::console("LOG ERROR: User " + username + " not found in database");
    return std::nullopt;
  }
  std::string performer = performer_of(uow, request, values);
  UserLog row;
  row.username = username;
  row.sub_admin_id = owner.front().integer("sub_admin_id");
  row.action_type = action_type;
  row.details = details;
  row.old_value = values.old_value;
  row.new_value = values.new_value;
  row.performed_by = performer;
  row.performed_by_sub_admin_id = acting_sub_admin(request, values);
  user_logs().insert(uow, row);
  return performer;
}

}  // namespace

bool add_user_action(db::UnitOfWork& uow, const RequestSession* request,
                     const std::string& username, const std::string& action_type,
                     const std::optional<std::string>& details, const UserActionValues& values) {
  uow.begin_write();
  return insert_entry(uow, request, username, action_type, details, values).has_value();
}

bool log_user_action(db::UnitOfWork& uow, const RequestSession* request,
                     const std::string& username, const std::string& action_type,
                     const std::optional<std::string>& details, const UserActionValues& values) {
  std::string performer;
  try {
    // It reads before it inserts: on SQLite the unit takes the write lock first (a caller's
    // open transaction stays as it is).
    uow.begin_write();
    savepoint(uow, kEntry);
    try {
      std::optional<std::string> entered =
          insert_entry(uow, request, username, action_type, details, values);
      release(uow, kEntry);
      if (!entered) return false;
      performer = *entered;
    } catch (const std::exception& e) {
      report_failure(e);
      // Only the audit row is undone; the caller's changes are committed all the same.
      roll_back_to(uow, kEntry);
      uow.commit();
      return false;
    }
    uow.commit();
  } catch (const std::exception& e) {
    report_failure(e);
    try {
      uow.rollback();
    } catch (const std::exception& again) {
      log::error("Error logging user action: {}", again.what());
    }
    return false;
  }
  print_user_action_logged(action_type, username, performer);
  return true;
}

std::vector<std::optional<std::string>> add_user_actions(db::UnitOfWork& uow,
                                                         const std::vector<UserAction>& actions) {
  std::vector<std::optional<std::string>> performers(actions.size());
  if (actions.empty()) return performers;
  uow.begin_write();
  // The owners of the named users, as the rows stand in this transaction.
  std::vector<std::string> names;
  {
    std::unordered_set<std::string_view> seen;
    for (const UserAction& action : actions) {
      if (seen.insert(action.username).second) names.push_back(action.username);
    }
  }
  std::unordered_map<std::string, std::optional<int64_t>> owners;
  constexpr size_t kNamesPerLookup = 100;
  for (size_t start = 0; start < names.size(); start += kNamesPerLookup) {
    std::vector<std::string> part(names.begin() + static_cast<std::ptrdiff_t>(start),
                                  names.begin() + static_cast<std::ptrdiff_t>(std::min(
                                                      names.size(), start + kNamesPerLookup)));
    db::Params params;
    const std::string in = db::in_list("u", part, params);
    for (const db::Row& row : db::query(
             uow, "SELECT username, sub_admin_id FROM \"user\" WHERE username IN (" + in + ")",
             params)) {
      if (row["username"]) owners.try_emplace(*row["username"], row.integer("sub_admin_id"));
    }
  }
  std::vector<UserLog> rows;
  rows.reserve(actions.size());
  for (size_t i = 0; i < actions.size(); ++i) {
    const UserAction& action = actions[i];
    auto owner = owners.find(action.username);
    if (owner == owners.end()) {
      log::console("LOG ERROR: User " + action.username + " not found in database");
      continue;
    }
    UserLog& row = rows.emplace_back();
    row.username = action.username;
    row.sub_admin_id = owner->second;
    row.action_type = action.action_type;
    row.details = action.details;
    row.old_value = action.values.old_value;
    row.new_value = action.values.new_value;
    row.performed_by = performer_of(uow, nullptr, action.values);
    row.performed_by_sub_admin_id = acting_sub_admin(nullptr, action.values);
    performers[i] = row.performed_by;
  }
  user_logs().bulk_insert(uow, rows);
  return performers;
}

std::vector<std::optional<std::string>> log_user_actions(db::UnitOfWork& uow,
                                                         const std::vector<UserAction>& actions) {
  if (actions.empty()) return {};
  uow.begin_write();
  savepoint(uow, kEntry);
  try {
    std::vector<std::optional<std::string>> performers = add_user_actions(uow, actions);
    release(uow, kEntry);
    return performers;
  } catch (const std::exception& e) {
    report_failure(e);
    roll_back_to(uow, kEntry);
    return std::vector<std::optional<std::string>>(actions.size());
  }
}

void print_user_action_logged(const std::string& action_type, const std::string& username,
                              const std::string& performer) {
  log::console("LOG SUCCESS: " + action_type + " logged for user " + username + " by " + performer);
}

JsonReply debug_user_logs(db::Database& db, const RequestSession* request) {
  JsonReply reply;
  if (!request || !request->logged_in || request->user_role != "main_admin") {
    reply.status = 403;
    reply.body = {{"success", false}, {"error", "Unauthorized"}};
    return reply;
  }
  try {
    db::UnitOfWork uow(db);
    pyjson::Json logs = pyjson::Json::array();
    for (const auto& row : user_logs().select(uow, "ORDER BY id DESC LIMIT 10")) {
      pyjson::Json item = pyjson::Json::object();
      item["id"] = row.id;
      item["username"] = row.username;
      item["action_type"] = row.action_type;
      item["details"] = row.details ? pyjson::Json(*row.details) : pyjson::Json();
      item["performed_by"] = row.performed_by;
      item["created_at"] =
          row.created_at ? pyjson::Json(timeutil::str(*row.created_at)) : pyjson::Json();
      logs.push_back(std::move(item));
    }
    reply.body = {{"success", true}, {"logs", std::move(logs)}};
  } catch (const std::exception& e) {
    reply.body = {{"success", false}, {"error", db::shown_error_text(e)}};
  }
  return reply;
}

}  // namespace tarvo::core
