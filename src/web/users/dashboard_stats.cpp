/*
 * Answers two JSON requests about VPN users: the dashboard's figures, with or without the user
 * list, and plain traffic totals. For the dashboard, the session and the admin_id argument become
 * a WHERE clause first; then either every selected row is walked, building its JSON entry and the
 * counters together, or aggregates supply the counters alone. The aggregate path goes through the
 * cache when one is given, preferring a tally fed by row changes over a stored result. Both paths
 * fill the same DashboardCounts, so the reply is put together in one place.
 */
#include "web/users/dashboard_stats.hpp"

#include <exception>
#include <map>
#include <optional>
#include <variant>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "db/error_text.hpp"
#include "db/row_changes_pg.hpp"
#include "users/status_cache.hpp"
#include "web/request/flat_json.hpp"
#include "web/request/guards.hpp"
#include "web/request/viewer_scope.hpp"
#include "web/users/dashboard_counts.hpp"
#include "web/users/dashboard_tally.hpp"
#include "web/users/list/context.hpp"
#include "web/users/status_figures.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

// The WHERE clause of the users the dashboard lists, over the session and the admin_id
// argument; nothing: no users.
std::optional<std::string> dashboard_users(const http::Request& request,
                                           const core::RequestSession& viewer, db::Params& params) {
  if (viewer.user_role == "main_admin") {
    const std::string* admin_id = request.args().get("admin_id");
    // A missing or non-numeric admin_id is no error: it selects the users that belong to no
    // sub-admin.
    if (!admin_id || !pytext::isdigit(*admin_id)) return "WHERE sub_admin_id IS NULL";
    std::optional<int64_t> id = pytext::to_int(*admin_id);
    if (!id) return std::nullopt;  // digits that name no possible id
    params.emplace_back("owner", *id);
    return "WHERE sub_admin_id = :owner";
  }
  // The owner comes from the session alone, so admin_id in the request cannot move a sub-admin to
  // another's users.
  if (viewer.user_role == "sub_admin" && viewer.sub_admin_id) {
    params.emplace_back("owner", *viewer.sub_admin_id);
    return "WHERE sub_admin_id = :owner";
  }
  return std::nullopt;
}

// The columns loaded for each listed user. A field that write_user_entry, user_flags or the row
// walk reads must have its column here.
const std::vector<std::string> DASHBOARD_COLUMNS = {"username",           "max_clients",
                                                    "download_bytes",     "upload_bytes",
                                                    "data_limit",         "data_limit_unit",
                                                    "activation_type",    "first_connection_at",
                                                    "expiry_date",        "pending_activation_days",
                                                    "last_connection_at", "disabled_until",
                                                    "disable_reason"};

// An unset time is written as null, so the key is present in every entry.
void add_iso(FlatJson& entry, std::string_view key, const std::optional<timeutil::DateTime>& at) {
  if (at) {
    entry.add(key, timeutil::isoformat(*at));
  } else {
    entry.add_null(key);
  }
}

void write_user_entry(FlatJson& entry, const core::User& user, int64_t live,
                      const UserFlags& flags) {
  // The caller reuses one FlatJson for all rows; without this the previous user's fields would
  // stay in the entry.
  entry.clear();
  entry.add("username", user.username)
      .add("active", live)
      .add("max_clients", user.max_clients)
      .add("bytes_received", user.download_bytes.value_or(0))
      .add("bytes_sent", user.upload_bytes.value_or(0))
      .add("data_limit", user.data_limit)
      .add("data_limit_unit", user.data_limit_unit)
      .add("activation_type", user.activation_type)
      .add("pending_activation_days", user.pending_activation_days)
      .add("is_active", flags.active())
      .add("is_data_limited", flags.data_limited)
      .add("disable_reason", user.disable_reason);
  add_iso(entry, "first_connection_at", user.first_connection_at);
  add_iso(entry, "last_connection_at", user.last_connection_at);
  // Without an expiry date is_expired is null, not false. A set date is written with FMT_DATE,
  // unlike the ISO times above.
  if (user.expiry_date) {
    entry.add("expiry_date", timeutil::strftime(*user.expiry_date, timeutil::FMT_DATE));
    entry.add("is_expired", flags.expired);
  } else {
    entry.add_null("expiry_date").add_null("is_expired");
  }
}

// The figures over the users `where` selects, from aggregates: kept in `cache` when there is one.
DashboardCounts counted_users(db::UnitOfWork& uow, const std::string& where,
                              const db::Params& params, DashboardCountsCache* cache) {
  DashboardCountsCache::Key key;
  if (cache) {
    key.scope = where;
    for (const auto& [name, value] : params) {
      // The clause has the same text for every owner, so the bound id must be part of the scope:
      // owner 7 gives "WHERE sub_admin_id = :owner 7". Without it two sub-admins would share one
      // entry. Only int64 values are added, which is enough because dashboard_users binds nothing
      // else.
      if (const int64_t* id = std::get_if<int64_t>(&value)) key.scope += ' ' + std::to_string(*id);
    }
    db::Database& database = uow.database();
    // With a change log the tally answers directly, and the find and store steps below are not
    // reached.
    if (const db::RowChangeLog* log = database.row_changes("user")) {
      return cache->tally(key.scope)->refresh(
          database,
          [log](db::UnitOfWork&, std::optional<db::RowChangeLog::Mark> from) {
            // Reading goes on from where the last one ended. With no earlier mark there is nothing
            // to go on from, so the log's present position is returned with no changes.
            return from ? log->since(from->to)
                        : db::RowChangeLog::Changes{log->position(), false, {}};
          },
          where, params);
    }
    if (db::PgRowFeed* feed = database.row_feed("user")) {
      return cache->tally(key.scope)->refresh(
          database,
          [feed](db::UnitOfWork& reading, std::optional<db::RowChangeLog::Mark> from) {
            // The feed reads through the unit of work that refresh passes in, which the log above
            // has no use for.
            return feed->since(reading, from);
          },
          where, params);
    }
    // Read before the rows and the live statuses are: a change after them makes a new key.
    key.commits = uow.commits_before();
    key.online = users::online_set_version();
    key.files = uow.database().files_stamp();
    if (std::optional<DashboardCounts> kept = cache->find(key, timeutil::now_local())) {
      return *kept;
    }
  }
  const std::map<std::string, users::UserLiveStatus> live = users::user_status_snapshot();
  const timeutil::DateTime now = timeutil::now_local();
  DashboardCounts counts = count_dashboard_users(uow, where, params, live, now);
  // Stored with the time counted against, not the time of storing, because the entry's age and its
  // next_change are both judged from that moment.
  if (cache) cache->store(key, now, counts);
  return counts;
}

// The reply's text: the user entries (none with `counts_only`, whose figures come from
// aggregates) and the figures over them.
std::string dashboard(db::UnitOfWork& uow, const http::Request& request,
                      const core::RequestSession& viewer, bool counts_only,
                      DashboardCountsCache* cache) {
  // Stays an empty object for other roles, so sub_admin_stats is an object in every reply.
  Json sub_admin_figures = Json::object();
  if (viewer.user_role == "sub_admin") {
    if (std::optional<core::SubAdmin> own = core::sub_admin_of(uow, viewer.sub_admin_id)) {
      sub_admin_figures = sub_admin_stats(uow, *own);
    }
  }
  DashboardCounts counts;
  std::string entries = "[";
  db::Params params;
  std::optional<std::string> where = dashboard_users(request, viewer, params);
  if (where && counts_only) {
    // Most users are the main admin's: SQLite's planner would fetch nearly every row through
    // the owner index, slower than reading the table; the unary plus keeps it off the index.
    if (!uow.database().is_postgres() && *where == "WHERE sub_admin_id IS NULL") {
      where = "WHERE +sub_admin_id IS NULL";
    }
    // The clause as rewritten above also becomes the cache scope. That rewrite depends on an exact
    // match with the text dashboard_users returns, so the two literals must change together.
    counts = counted_users(uow, *where, params, cache);
  } else if (where) {
    const std::map<std::string, users::UserLiveStatus> live = users::user_status_snapshot();
    const timeutil::DateTime now = timeutil::now_local();
    FlatJson entry;
    auto count_user = [&](const core::User& user) {
      // Counted before the name check: a row without a user name adds to the total and to nothing
      // else, as in count_dashboard_users.
      ++counts.total;
      if (user.username.empty()) return;
      auto it = live.find(user.username);
      int64_t count = it == live.end() ? 0 : it->second.active;
      UserFlags flags = user_flags(user, now);
      if (count > 0) ++counts.online;
      if (flags.expired) ++counts.expired;
      // The counters overlap: a user past the expiry date adds one to both expired and disabled.
      if (!flags.active()) ++counts.disabled;
      counts.download += user.download_bytes.value_or(0);
      counts.upload += user.upload_bytes.value_or(0);
      write_user_entry(entry, user, count, flags);
      // The text starts as "[", of size 1, so the first entry gets no comma and each later one
      // does.
      if (entries.size() > 1) entries += ',';
      entry.write_to(entries);
    };
    core::users().for_each_columns(uow, DASHBOARD_COLUMNS, *where + " ORDER BY id", params,
                                   count_user);
  }
  // When no users may be seen, this closes an empty list and the counters stay 0; the reply is
  // still a success.
  entries += ']';
  FlatJson reply;
  reply.add("success", true);
  if (!counts_only) reply.add_raw("users", std::move(entries));
  reply.add("onlineUsersCount", counts.online)
      .add("totalUsersCount", counts.total)
      .add("expiredUsersCount", counts.expired)
      .add("disabledUsersCount", counts.disabled)
      .add("activeNodesCount", online_node_count(uow))
      .add("totalDownload", counts.download)
      .add("totalUpload", counts.upload)
      .add("totalTraffic", counts.download + counts.upload)
      .add_raw("sub_admin_stats", compact_json(sub_admin_figures));
  std::string text;
  reply.write_to(text);
  return text + "\n";
}

}  // namespace

http::Response get_dashboard_stats(http::Request& request, db::Database& db,
                                   DashboardCountsCache* counts_cache) {
  const core::RequestSession viewer = audit_session(request);
  try {
    db::UnitOfWork uow(db);
    // Only the presence of the argument matters: counts=0 also leaves out the user list.
    const bool counts_only = request.args().get("counts") != nullptr;
    return http::Response::json_text(dashboard(uow, request, viewer, counts_only, counts_cache));
  } catch (const std::exception& e) {
    log::error("Error in get_dashboard_stats: {}", e.what());
    return http::Response::json({{"success", false}, {"message", db::shown_error_text(e)}}, 500);
  }
}

http::Response get_traffic_stats(http::Request& request, db::Database& db) {
  const core::RequestSession viewer = audit_session(request);
  if (!viewer.logged_in) return unauthorized_json();
  db::Params params;
  // Fills params with the values its clause names, so it must run before the query.
  std::string where = ViewerScope::of(viewer).where_clause(params);
  db::UnitOfWork uow(db);
  // SUM over no rows is NULL, which COALESCE turns into 0. The cast matters on PostgreSQL, where a
  // sum of BIGINT values is NUMERIC, while the result is read as an integer.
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
