#include "web/dashboard_stats.hpp"

#include <exception>
#include <map>
#include <optional>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model_users.hpp"
#include "users/user_status_cache.hpp"
#include "web/guards.hpp"
#include "web/status_figures.hpp"
#include "web/user_list_context.hpp"
#include "web/viewer_scope.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The WHERE clause of the users the dashboard lists, over the session and the admin_id
// argument; nothing: no users.
std::optional<std::string> dashboard_users(const http::Request& request,
                                           const core::RequestSession& viewer, db::Params& params) {
  if (viewer.user_role == "main_admin") {
    const std::string* admin_id = request.args().get("admin_id");
    if (!admin_id || !pytext::isdigit(*admin_id)) return "WHERE sub_admin_id IS NULL";
    std::optional<int64_t> id = pytext::to_int(*admin_id);
    if (!id) return std::nullopt;  // digits that name no possible id
    params.emplace_back("owner", *id);
    return "WHERE sub_admin_id = :owner";
  }
  if (viewer.user_role == "sub_admin" && viewer.sub_admin_id) {
    params.emplace_back("owner", *viewer.sub_admin_id);
    return "WHERE sub_admin_id = :owner";
  }
  return std::nullopt;
}

Json user_entry(const core::User& user, int64_t live, const UserFlags& flags) {
  Json entry = Json::object();
  entry["username"] = user.username;
  entry["active"] = live;
  entry["max_clients"] = stored_json(user.max_clients);
  entry["bytes_received"] = user.download_bytes.value_or(0);
  entry["bytes_sent"] = user.upload_bytes.value_or(0);
  entry["data_limit"] = stored_json(user.data_limit);
  entry["data_limit_unit"] = stored_json(user.data_limit_unit);
  entry["activation_type"] = stored_json(user.activation_type);
  entry["first_connection_at"] = iso_or_null(user.first_connection_at);
  entry["expiry_date"] =
      user.expiry_date ? Json(timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE)) : Json();
  entry["pending_activation_days"] = stored_json(user.pending_activation_days);
  entry["last_connection_at"] = iso_or_null(user.last_connection_at);
  entry["is_active"] = flags.active();
  entry["is_expired"] = user.expiry_date ? Json(flags.expired) : Json();
  entry["is_data_limited"] = flags.data_limited;
  entry["disable_reason"] = stored_json(user.disable_reason);
  return entry;
}

Json dashboard(db::UnitOfWork& uow, const http::Request& request,
               const core::RequestSession& viewer) {
  db::Params params;
  std::vector<core::User> rows;
  if (std::optional<std::string> where = dashboard_users(request, viewer, params)) {
    rows = core::users().select(uow, *where + " ORDER BY id", params);
  }
  Json sub_admin_figures = Json::object();
  if (viewer.user_role == "sub_admin") {
    if (std::optional<core::SubAdmin> own = core::sub_admin_of(uow, viewer.sub_admin_id)) {
      sub_admin_figures = sub_admin_stats(uow, *own);
    }
  }
  const std::map<std::string, users::UserLiveStatus> live = users::user_status_snapshot();
  const timeutil::DateTime now = timeutil::now_local();
  int64_t online = 0, expired = 0, disabled = 0, download = 0, upload = 0;
  Json entries = Json::array();
  for (const core::User& user : rows) {
    if (user.username.empty()) continue;
    auto it = live.find(user.username);
    int64_t count = it == live.end() ? 0 : it->second.active;
    UserFlags flags = user_flags(user, now);
    if (count > 0) ++online;
    if (flags.expired) ++expired;
    if (!flags.active()) ++disabled;
    download += user.download_bytes.value_or(0);
    upload += user.upload_bytes.value_or(0);
    entries.push_back(user_entry(user, count, flags));
  }
  Json reply = Json::object();
  reply["success"] = true;
  reply["users"] = std::move(entries);
  reply["onlineUsersCount"] = online;
  reply["totalUsersCount"] = static_cast<int64_t>(rows.size());
  reply["expiredUsersCount"] = expired;
  reply["disabledUsersCount"] = disabled;
  reply["activeNodesCount"] = online_node_count(uow);
  reply["totalDownload"] = download;
  reply["totalUpload"] = upload;
  reply["totalTraffic"] = download + upload;
  reply["sub_admin_stats"] = std::move(sub_admin_figures);
  return reply;
}

}  // namespace

http::Response get_dashboard_stats(http::Request& request, db::Database& db) {
  const core::RequestSession viewer = audit_session(request);
  try {
    db::UnitOfWork uow(db);
    return http::Response::json(dashboard(uow, request, viewer));
  } catch (const std::exception& e) {
    log::error("Error in get_dashboard_stats: {}", e.what());
    return http::Response::json({{"success", false}, {"message", e.what()}}, 500);
  }
}

http::Response get_traffic_stats(http::Request& request, db::Database& db) {
  const core::RequestSession viewer = audit_session(request);
  if (!viewer.logged_in) return unauthorized_json();
  db::Params params;
  std::string where = ViewerScope::of(viewer).where_clause(params);
  db::UnitOfWork uow(db);
  std::vector<db::Row> sums =
      db::query(uow,
                "SELECT CAST(COALESCE(SUM(download_bytes), 0) AS BIGINT) AS download, "
                "CAST(COALESCE(SUM(upload_bytes), 0) AS BIGINT) AS upload FROM \"user\" " +
                    where,
                params);
  int64_t download = sums.empty() ? 0 : sums.front().integer("download").value_or(0);
  int64_t upload = sums.empty() ? 0 : sums.front().integer("upload").value_or(0);
  return http::Response::json({{"success", true},
                               {"total", download + upload},
                               {"download", download},
                               {"upload", upload}});
}

}  // namespace tarvo::web
