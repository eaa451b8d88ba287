#pragma once
// The read-only JSON views that the panel pages (and, for one user's data, that user's
// subscription page) poll for live state, counters and limits. Each needs a signed-in panel
// session (401 {"success": false, "message": "Unauthorized"} otherwise) and shows a sub-admin
// only its own users: another owner's user is answered exactly as an unknown name. The data
// of one user is also given to a caller without a session that brings that user's own
// subscription token in the query argument "token".
#include <map>
#include <mutex>
#include <string>

#include "base/pyjson.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// The counts of /get_online_stats, kept per viewer scope (the main admin one entry, each
// sub-admin its own) and served again while at most ONLINE_STATS_TTL seconds old (project
// clock). Two requests that both find an entry stale both count; the later store wins.
class OnlineStatsCache {
 public:
  static constexpr double ONLINE_STATS_TTL = 3;

  // The stored counts of the scope when they were taken at most the TTL before `now`.
  std::optional<pyjson::Json> fresh(const std::string& scope, double now) const;
  void store(const std::string& scope, double taken_at, pyjson::Json counts);

 private:
  struct Entry {
    double taken_at = 0;
    pyjson::Json counts;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

// The most names one /get_online_status request asks for (a page shows at most a few hundred
// rows); the names past it are not looked up.
inline constexpr std::size_t ONLINE_STATUS_MAX_NAMES = 500;

// GET /get_online_status: [{username, active, max, bytes_received, bytes_sent}] of every user in
// the viewer's scope (empty names skipped), or of those of them that the `username` arguments
// name; a failure is logged and answers [].
http::Response get_online_status(http::Request& request, db::Database& db);

// GET /get_online_stats: onlineUsersCount, totalUsersCount, disabledUsersCount,
// expiredUsersCount over the viewer's users, and activeNodesCount over every node.
http::Response get_online_stats(http::Request& request, db::Database& db, OnlineStatsCache& cache);

// GET /get_traffic_usage/<username>: download, upload, total, limit, limit_unit, is_expired,
// is_data_limited; 404 {"error": "User not found"}.
http::Response get_traffic_usage(http::Request& request, db::Database& db);

// GET /get_user_data/<username>[?token=...]: {user, status, is_expired, is_data_limited}; 404
// {"error": "User not found"} for a signed-in viewer, 401 for a caller without a session whose
// token is missing or is not the token of an existing user of that name, and for every such
// caller while its failures have locked that name for its address (users/token/failure_limit).
// Replies to a caller without a session may be read from any origin.
http::Response get_user_data(http::Request& request, db::Database& db,
                             const std::string& secret_key);

// GET /is_user_active/<username>: {"is_active": ...}, false for an unknown name.
http::Response check_user_active(http::Request& request, db::Database& db);

}  // namespace tarvo::web
