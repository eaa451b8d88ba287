/*
 * Serves two read views of the REST API: the user records and the user statistics. The record view
 * writes its JSON text piece by piece through RecordList, as one flat list for a sub-admin key and
 * grouped by owner for other keys. The statistics view counts in SQL within the key's scope, then
 * adds the online count from the in-memory status snapshot and the resources the key may use. Both
 * take one snapshot per request, and both turn an exception into a logged error and a 500 reply.
 */
#include "web/api_users_read.hpp"

#include <cstdint>
#include <exception>
#include <map>
#include <string>
#include <vector>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model_users.hpp"
#include "db/model.hpp"
#include "users/allowed_resources.hpp"
#include "users/user_data_record.hpp"
#include "users/user_status_cache.hpp"
#include "web/api_scope.hpp"
#include "web/panel.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
using StatusSnapshot = std::map<std::string, users::UserLiveStatus>;

// The exception's text goes to the log; the client gets a fixed message that tells nothing of the
// cause.
http::Response internal_error(const char* view, const std::exception& e) {
  log::write_exception(log::Level::error, std::string("API Error in ") + view + ": " + e.what(), e);
  return http::Response::json(
      {{"success", false}, {"message", "An internal server error occurred."}}, 500);
}

// JSON text as http::Response::json writes it.
std::string reply_text(const Json& value) {
  pyjson::DumpOptions options;
  options.separators = pyjson::Separators{",", ":"};
  options.sort_keys = true;
  return pyjson::dumps(value, options);
}

// A list of records, each written as soon as it is made: 50 000 records are never held as
// JSON values at once.
class RecordList {
 public:
  void add(const core::User& user, const StatusSnapshot& snapshot) {
    // Empty text marks the first record, which opens the array; later ones are set off by a comma.
    // The closing bracket is left to text(), so records a and b give "[a,b]" and no records give
    // "[]".
    text_ += text_.empty() ? "[" : ",";
    text_ += reply_text(users::get_user_data_dict(user, &snapshot));
  }
  std::string text() const { return text_.empty() ? "[]" : text_ + "]"; }

 private:
  std::string text_;
};

http::Response sub_admin_users(db::UnitOfWork& uow, int64_t sub_admin_id,
                               const StatusSnapshot& snapshot) {
  RecordList records;
  for (const core::User& user :
       core::users().select(uow, "WHERE sub_admin_id = :s", {{"s", sub_admin_id}})) {
    records.add(user, snapshot);
  }
  // The keys are joined by hand in alphabetical order, to agree with the sort_keys setting of
  // reply_text.
  return http::Response::json_text("{\"success\":true,\"users\":" + records.text() + "}\n");
}

// Reads the users once and sorts them into one list per owner, instead of running a query for each
// sub-admin. The groups follow the list of sub-admins, so one without users still appears, with
// "[]".
http::Response grouped_users(db::UnitOfWork& uow, const StatusSnapshot& snapshot) {
  const std::vector<core::SubAdmin> sub_admins = core::sub_admins().select(uow);
  RecordList main_admin_users;
  std::map<int64_t, RecordList> by_owner;
  for (const core::User& user : core::users().select(uow)) {
    if (user.sub_admin_id) {
      by_owner[*user.sub_admin_id].add(user, snapshot);
    } else {
      main_admin_users.add(user, snapshot);
    }
  }
  std::string groups;
  for (const core::SubAdmin& sub_admin : sub_admins) {
    auto owned = by_owner.find(sub_admin.id);
    groups += groups.empty() ? "[" : ",";
    // The name goes through reply_text so that it is quoted and escaped; the id is a plain integer
    // and needs neither.
    groups += "{\"sub_admin_id\":" + std::to_string(sub_admin.id) +
              ",\"sub_admin_username\":" + reply_text(sub_admin.username) +
              ",\"users\":" + (owned == by_owner.end() ? "[]" : owned->second.text()) + "}";
  }
  groups += groups.empty() ? "[]" : "]";
  return http::Response::json_text("{\"main_admin_users\":" + main_admin_users.text() +
                                   ",\"sub_admins\":" + groups + ",\"success\":true}\n");
}

// The per-user conditions over table "user", each true or false (never null): the dates against
// the bound `now` (one name per use), the limit in bytes by its exact unit.
constexpr const char* TRAFFIC = "(COALESCE(download_bytes, 0) + COALESCE(upload_bytes, 0))";

// The bounds differ: an expiry equal to now already counts as expired, while a disabled_until
// equal to now no longer counts as disabled.
std::string expired(const char* now) {
  return std::string("(expiry_date IS NOT NULL AND expiry_date <= :") + now + ")";
}
std::string disabled(const char* now) {
  return std::string("(disabled_until IS NOT NULL AND disabled_until > :") + now + ")";
}
std::string data_limited() {
  const std::string t = TRAFFIC;
  // A null unit makes both comparisons null. COALESCE turns that into false; otherwise the NOT
  // around this condition in the active count would be null as well, and the user would not be
  // counted as active.
  return "(data_limit IS NOT NULL AND COALESCE((data_limit_unit = 'GB' AND " + t +
         " >= data_limit * 1073741824) OR (data_limit_unit = 'MB' AND " + t +
         " >= data_limit * 1048576), FALSE))";
}
// A null condition falls to ELSE and counts 0, which lets nullable flag columns be passed in
// directly. The outer COALESCE is for a scope without users, where SUM gives null.
std::string counted(const std::string& condition, const char* as) {
  return "CAST(COALESCE(SUM(CASE WHEN " + condition + " THEN 1 ELSE 0 END), 0) AS BIGINT) AS " + as;
}

Json users_stats(db::Database& db, const ApiIdentity& identity, const ViewerScope& scope) {
  db::Params params;
  const std::string where = scope.where_clause(params);
  const timeutil::DateTime now = timeutil::now_local();
  // The four names are bound to the same instant, so a user cannot be active by one clock reading
  // and expired by another.
  for (const char* name : {"now_e1", "now_e2", "now_d1", "now_d2"}) params.emplace_back(name, now);
  const std::string sql =
      "SELECT COUNT(id) AS total_users, " +
      counted(
          "NOT (" + expired("now_e1") + " OR " + data_limited() + " OR " + disabled("now_d1") + ")",
          "active_users") +
      ", " + counted(expired("now_e2"), "expired_users") + ", " +
      counted(data_limited(), "data_limited_users") + ", " +
      counted(disabled("now_d2"), "disabled_users") +
      ", CAST(COALESCE(SUM(download_bytes), 0) AS BIGINT) AS total_download_bytes"
      ", CAST(COALESCE(SUM(upload_bytes), 0) AS BIGINT) AS total_upload_bytes, " +
      counted("enable_openvpn", "openvpn") + ", " + counted("enable_l2tp", "l2tp") + ", " +
      counted("enable_cisco", "cisco") + ", " + counted("enable_wg1", "wireguard") + ", " +
      counted("enable_singbox", "singbox") + " FROM \"user\" " + where;

  db::UnitOfWork uow(db);
  const std::vector<db::Row> rows = db::query(uow, sql, params);
  // A fresh set of parameters, because the first one also holds the now_ names, which this query
  // does not use.
  db::Params scope_params;
  const std::vector<db::Row> names = db::query(
      uow, "SELECT username FROM \"user\" " + scope.where_clause(scope_params), scope_params);
  const StatusSnapshot snapshot = users::user_status_snapshot();
  int64_t online = 0;
  // The live status is kept in memory and not in the table, so the online count is made here by
  // name. A user without an entry, or with no active connection in it, is not online.
  for (const db::Row& row : names) {
    auto entry = snapshot.find(row.values.front().value_or(""));
    if (entry != snapshot.end() && entry->second.active > 0) ++online;
  }
  // Reads a missing row or a null column as 0, so that each count is present in the reply as a
  // number.
  const auto value = [&](const char* column) {
    return rows.empty() ? 0 : rows.front().integer(column).value_or(0);
  };
  const int64_t download = value("total_download_bytes");
  const int64_t upload = value("total_upload_bytes");
  const std::string role = identity.user_role.value_or("");
  Json reply = Json::object();
  reply["success"] = true;
  for (const char* column :
       {"total_users", "active_users", "expired_users", "data_limited_users", "disabled_users"}) {
    reply[column] = value(column);
  }
  reply["online_now"] = online;
  reply["total_download_bytes"] = download;
  reply["total_upload_bytes"] = upload;
  reply["total_traffic_bytes"] = download + upload;
  Json protocols = Json::object();
  for (const char* column : {"openvpn", "l2tp", "cisco", "wireguard", "singbox"}) {
    protocols[column] = value(column);
  }
  reply["protocols"] = std::move(protocols);
  reply["allowed_resources"] = {
      {"nodes", users::resolve_my_allowed_nodes(db, role, identity.sub_admin_id)},
      {"wg_instances", users::resolve_my_wg_instances(db, role, identity.sub_admin_id)},
      {"singbox_inbounds", users::resolve_my_singbox_inbounds(db, role, identity.sub_admin_id)}};
  return reply;
}

}  // namespace

http::Response api_get_all_users_details(http::Request& request, db::Database& db) {
  try {
    // Taken once before the rows are read, so that every record in the reply is built from the
    // same live statuses.
    const StatusSnapshot snapshot = users::user_status_snapshot();
    const ApiIdentity identity = api_identity(request);
    db::UnitOfWork uow(db);
    if (identity.user_role == "sub_admin") {
      // A sub-admin key without an id is matched against owner 0 rather than falling through to
      // the view of all users.
      return sub_admin_users(uow, identity.sub_admin_id.value_or(0), snapshot);
    }
    return grouped_users(uow, snapshot);
  } catch (const std::exception& e) {
    return internal_error("api_get_all_users_details", e);
  }
}

http::Response api_get_users_stats(http::Request& request, db::Database& db) {
  try {
    return http::Response::json(users_stats(db, api_identity(request), api_key_scope(request)));
  } catch (const std::exception& e) {
    return internal_error("api_get_users_stats", e);
  }
}

}  // namespace tarvo::web
