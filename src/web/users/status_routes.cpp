#include "web/users/status_routes.hpp"

#include <exception>
#include <optional>

#include "base/log.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "users/live_status.hpp"
#include "users/status.hpp"
#include "users/status_cache.hpp"
#include "web/request/flat_json.hpp"
#include "web/request/guards.hpp"
#include "web/request/user_scope.hpp"
#include "web/request/viewer_scope.hpp"
#include "web/subpage/token.hpp"
#include "web/users/status_figures.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// An integer column of a raw row (null stays null).
std::optional<int64_t> stored_integer(const std::optional<std::string>& text) {
  if (!text) return std::nullopt;
  return std::get<int64_t>(db::detail::read_member_value(text, db::ColumnType::big_integer));
}

http::Response user_not_found() {
  return http::Response::json({{"error", "User not found"}}, 404);
}

// The named user when the signed-in viewer may see it.
std::optional<core::User> visible_user(db::UnitOfWork& uow, const core::RequestSession& viewer,
                                       const std::string& username) {
  std::optional<core::User> user = find_user_by_name(uow, username);
  if (user && !may_manage_user(viewer, *user)) return std::nullopt;
  return user;
}

Json online_counts(db::UnitOfWork& uow, const ViewerScope& scope) {
  const timeutil::DateTime now = timeutil::now_local();
  const std::map<std::string, users::UserLiveStatus> live = users::user_status_snapshot();
  int64_t total = 0, online = 0, disabled = 0, expired = 0;
  db::Params params;
  std::string where = scope.where_clause(params);
  core::users().for_each_columns(uow, FLAG_COLUMNS,
                                 where + (where.empty() ? "" : " ") + "ORDER BY id", params,
                                 [&](const core::User& user) {
                                   ++total;
                                   auto entry = live.find(user.username);
                                   if (entry != live.end() && entry->second.active > 0) ++online;
                                   UserFlags flags = user_flags(user, now);
                                   if (flags.expired) ++expired;
                                   if (!flags.active()) ++disabled;
                                 });
  Json counts = Json::object();
  counts["onlineUsersCount"] = online;
  counts["totalUsersCount"] = total;
  counts["disabledUsersCount"] = disabled;
  counts["expiredUsersCount"] = expired;
  counts["activeNodesCount"] = online_node_count(uow);
  return counts;
}

// The validity text of the subscription page and the expiry date it shows.
std::pair<std::string, Json> validity(const core::User& user) {
  Json iso =
      user.expiry_date ? Json(timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE)) : Json();
  if (user.activation_type == "flexible_days" && !user.first_connection_at) {
    if (!user.pending_activation_days) return {"waiting", iso};
    return {std::to_string(*user.pending_activation_days) + " days (waiting)", iso};
  }
  if (user.expiry_date) return {iso.get<std::string>(), iso};
  return {"Unlimited", iso};
}

Json user_data(db::UnitOfWork& uow, const core::User& user) {
  users::LiveStatusRecord status = users::is_user_online(uow, user.username, &user);
  auto [display, iso] = validity(user);
  Json record = Json::object();
  record["username"] = user.username;
  record["expiry_date_display"] = display;
  record["expiry_date_iso"] = iso;
  record["max_clients"] = stored_json(user.max_clients);
  record["data_limit"] = stored_json(user.data_limit);
  record["data_limit_unit"] = stored_json(user.data_limit_unit);
  record["download_bytes"] = status.bytes_received;
  record["upload_bytes"] = status.bytes_sent;
  record["is_active"] = users::is_user_active(user);
  record["activation_type"] = stored_json(user.activation_type);
  record["pending_activation_days"] = stored_json(user.pending_activation_days);
  record["first_connection_at"] = iso_or_null(user.first_connection_at);
  record["last_connection_at"] = iso_or_null(user.last_connection_at);
  record["disable_reason"] = stored_json(user.disable_reason);
  record["notes"] = user.notes.value_or("");
  record["allowed_nodes"] = allowed_node_texts(user);
  return {{"user", record},
          {"status", {{"active", status.active}, {"max_clients", stored_json(status.max_clients)}}},
          {"is_expired", users::is_user_expired(uow, user.username, &user)},
          {"is_data_limited", data_limited_or_stored(user)}};
}

// The data of a caller without a session, for the user whose own token it brings (checked and
// limited as on every token route; an unknown name is refused as a wrong token is).
http::Response token_user_data(http::Request& request, db::UnitOfWork& uow,
                               const std::string& username, const std::string& secret_key) {
  const std::string* token = request.args().get("token");
  TokenCheck check = check_subpage_token(
      uow, request, secret_key, username,
      token ? std::optional<std::string>(*token) : std::optional<std::string>());
  if (check.outcome != TokenCheck::Outcome::admitted) return unauthorized_json();
  return http::Response::json(user_data(uow, *check.user));
}

}  // namespace

std::optional<Json> OnlineStatsCache::fresh(const std::string& scope, double now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(scope);
  if (it == entries_.end() || now - it->second.taken_at > ONLINE_STATS_TTL) return std::nullopt;
  return it->second.counts;
}

void OnlineStatsCache::store(const std::string& scope, double taken_at, Json counts) {
  std::lock_guard lock(mutex_);
  entries_[scope] = {taken_at, std::move(counts)};
}

http::Response get_online_status(http::Request& request, db::Database& db) {
  const core::RequestSession viewer = audit_session(request);
  if (!viewer.logged_in) return unauthorized_json();
  try {
    db::UnitOfWork uow(db);
    // Four columns of every row: a list of many thousand users reads no more.
    db::Params params;
    std::string where = ViewerScope::of(viewer).where_clause(params);
    // A page asks for the users it shows (`username`, once per user): its poll carries those
    // rows, not every user of the panel.
    const std::vector<const std::string*> wanted = request.args().get_all("username");
    if (!wanted.empty()) {
      std::string names;
      for (std::size_t i = 0; i < wanted.size() && i < ONLINE_STATUS_MAX_NAMES; ++i) {
        const std::string key = "name" + std::to_string(i);
        names += (names.empty() ? ":" : ", :") + key;
        params.emplace_back(key, *wanted[i]);
      }
      where += (where.empty() ? "WHERE " : " AND ") + std::string("username IN (") + names + ")";
    }
    std::vector<db::Row> rows =
        db::query(uow,
                  "SELECT username, max_clients, download_bytes, upload_bytes FROM \"user\" " +
                      where + (where.empty() ? "" : " ") + "ORDER BY id",
                  params);
    std::string text = "[";
    text.reserve(rows.size() * 96);
    FlatJson item;
    for (const db::Row& row : rows) {
      const std::optional<std::string>& username = row.values[0];
      if (!username || username->empty()) continue;
      // One entry at a time, as the online-status lookup reads it: no copy of the whole cache.
      std::optional<users::UserLiveStatus> entry = users::user_live_status(*username);
      item.clear();
      item.add("username", *username)
          .add("active", entry ? entry->active : int64_t{0})
          .add("max", stored_integer(row.values[1]))
          .add("bytes_received", stored_integer(row.values[2]).value_or(0))
          .add("bytes_sent", stored_integer(row.values[3]).value_or(0));
      if (text.size() > 1) text += ',';
      item.write_to(text);
    }
    text += "]\n";
    return http::Response::json_text(std::move(text));
  } catch (const std::exception& e) {
    log::error("Error in get_online_status: {}", e.what());
    return http::Response::json(Json::array());
  }
}

http::Response get_online_stats(http::Request& request, db::Database& db, OnlineStatsCache& cache) {
  const core::RequestSession viewer = audit_session(request);
  if (!viewer.logged_in) return unauthorized_json();
  const double now_ts = timeutil::now();
  const ViewerScope scope = ViewerScope::of(viewer);
  if (std::optional<Json> counts = cache.fresh(scope.key(), now_ts)) {
    return http::Response::json(*counts);
  }
  db::UnitOfWork uow(db);
  Json counts = online_counts(uow, scope);
  cache.store(scope.key(), now_ts, counts);
  return http::Response::json(counts);
}

http::Response get_traffic_usage(http::Request& request, db::Database& db) {
  const core::RequestSession viewer = audit_session(request);
  if (!viewer.logged_in) return unauthorized_json();
  db::UnitOfWork uow(db);
  std::optional<core::User> user = visible_user(uow, viewer, request.view_args["username"]);
  if (!user) return user_not_found();
  Json reply = Json::object();
  reply["download"] = stored_json(user->download_bytes);
  reply["upload"] = stored_json(user->upload_bytes);
  reply["total"] = user->download_bytes.value_or(0) + user->upload_bytes.value_or(0);
  reply["limit"] = stored_json(user->data_limit);
  reply["limit_unit"] = stored_json(user->data_limit_unit);
  reply["is_expired"] = users::is_user_expired(uow, user->username, &*user);
  reply["is_data_limited"] = data_limited_or_stored(*user);
  return http::Response::json(reply);
}

http::Response get_user_data(http::Request& request, db::Database& db,
                             const std::string& secret_key) {
  const core::RequestSession viewer = audit_session(request);
  const std::string& username = request.view_args["username"];
  db::UnitOfWork uow(db);
  if (!viewer.logged_in) {
    http::Response reply = token_user_data(request, uow, username, secret_key);
    // The subscription page may run sandboxed, in an origin of its own.
    reply.headers.set("Access-Control-Allow-Origin", "*");
    return reply;
  }
  std::optional<core::User> user = visible_user(uow, viewer, username);
  if (!user) return user_not_found();
  return http::Response::json(user_data(uow, *user));
}

http::Response check_user_active(http::Request& request, db::Database& db) {
  const core::RequestSession viewer = audit_session(request);
  if (!viewer.logged_in) return unauthorized_json();
  db::UnitOfWork uow(db);
  std::optional<core::User> user = visible_user(uow, viewer, request.view_args["username"]);
  return http::Response::json({{"is_active", user && users::is_user_active(*user)}});
}

}  // namespace tarvo::web
