#include "web/users/dashboard_counts.hpp"

#include <algorithm>
#include <stdexcept>
#include <utility>
#include <vector>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "db/pg_array.hpp"
#include "web/users/dashboard_tally.hpp"
#include "web/users/list/query.hpp"
#include "web/users/status_figures.hpp"

namespace tarvo::web {
namespace {

// A date-time column that is unset or holds the text the panel writes, with a real date and
// time of day: such texts compare as their times do.
std::string plain_datetime(const std::string& c) {
  const std::string day = "substr(" + c + ", 9, 2)";
  return "(" + c + " IS NULL OR (typeof(" + c + ") = 'text' AND length(" + c + ") = 26 AND " + c +
         " GLOB '[0-9][0-9][0-9][0-9]-[01][0-9]-[0-3][0-9] [0-2][0-9]:[0-5][0-9]:[0-5][0-9]."
         "[0-9][0-9][0-9][0-9][0-9][0-9]' AND substr(" +
         c + ", 1, 4) <> '0000' AND substr(" + c + ", 6, 2) BETWEEN '01' AND '12' AND " + day +
         " BETWEEN '01' AND '31' AND substr(" + c + ", 12, 2) <= '23' AND (" + day +
         " <= '28' OR date(substr(" + c + ", 1, 10), '+0 days') = substr(" + c + ", 1, 10))))";
}

// The SQLite rows that the aggregates count exactly as user_flags does: date-times as above, a
// data limit that is a number in whole hundredths within the range where user_flags compares
// them exactly, counters and unit as they are written.
std::string plain_row() {
  return plain_datetime("expiry_date") + " AND " + plain_datetime("disabled_until") +
         " AND (data_limit IS NULL OR (typeof(data_limit) IN ('integer', 'real') AND "
         "abs(data_limit) <= 1e15 AND abs(data_limit * 100 - round(data_limit * 100)) < 0.25))"
         " AND typeof(download_bytes) IN ('integer', 'null') AND typeof(upload_bytes) IN "
         "('integer', 'null') AND typeof(data_limit_unit) IN ('text', 'null') AND "
         "typeof(username) IN ('text', 'null')";
}

// The data limit reached: used bytes at or above the limit in bytes (MB, any other unit GB),
// compared in hundredths on SQLite as user_flags does; exact NUMERIC on PostgreSQL.
std::string limit_reached(bool postgres) {
  const std::string unit = "(CASE WHEN data_limit_unit = 'MB' THEN 1048576 ELSE 1073741824 END)";
  const std::string used = postgres ? "(CAST(COALESCE(download_bytes, 0) AS NUMERIC) + "
                                      "COALESCE(upload_bytes, 0))"
                                    : "(COALESCE(download_bytes, 0) + COALESCE(upload_bytes, 0))";
  const std::string reached = postgres ? used + " >= data_limit * " + unit
                                       : used + " * 100 >= round(data_limit * 100) * " + unit;
  return "(data_limit IS NOT NULL AND data_limit <> 0 AND " + reached + ")";
}

// The membership test of the names with live connections, bound as one value.
std::string online_test(bool postgres, const std::map<std::string, users::UserLiveStatus>& live,
                        db::Params& params) {
  std::vector<std::string> names;
  for (const auto& [name, status] : live) {
    if (status.active > 0 && !name.empty()) names.push_back(name);
  }
  if (postgres) {
    params.emplace_back("dc_online", db::pg_text_array(names));
    return "username = ANY(CAST(:dc_online AS text[]))";
  }
  pyjson::Json list = pyjson::Json::array();
  for (auto& name : names) list.push_back(std::move(name));
  params.emplace_back("dc_online", pyjson::dumps(list));
  return "username IN (SELECT value FROM json_each(:dc_online))";
}

std::string sum_of(const std::string& value) {
  return "CAST(COALESCE(SUM(" + value + "), 0) AS BIGINT)";
}

std::string count_of(const std::string& test) {
  return sum_of("CASE WHEN " + test + " THEN 1 ELSE 0 END");
}

std::optional<timeutil::DateTime> earliest(const std::optional<timeutil::DateTime>& a,
                                           const timeutil::DateTime& b) {
  return a && *a < b ? *a : b;
}

// The rows that the aggregates leave out, counted one by one as the full figures count them
// (all but who is online).
void count_rows(db::UnitOfWork& uow, const std::string& where, const db::Params& params,
                const timeutil::DateTime& now, DashboardCounts& counts) {
  core::users().for_each_columns(uow, FLAG_COLUMNS, where, params, [&](const core::User& user) {
    ++counts.total;
    if (user.username.empty()) return;
    UserFlags flags = user_flags(user, now);
    if (flags.expired) ++counts.expired;
    if (!flags.active()) ++counts.disabled;
    counts.download += user.download_bytes.value_or(0);
    counts.upload += user.upload_bytes.value_or(0);
    for (const auto& at : {user.expiry_date, user.disabled_until}) {
      if (at && *at > now) counts.next_change = earliest(counts.next_change, *at);
    }
  });
}

}  // namespace

DashboardCounts count_dashboard_users(db::UnitOfWork& uow, const std::string& where,
                                      const db::Params& params,
                                      const std::map<std::string, users::UserLiveStatus>& live,
                                      const timeutil::DateTime& now) {
  const bool postgres = uow.database().is_postgres();
  const std::string named = "username <> ''";
  const std::string plain = postgres ? "" : plain_row();
  auto filtered = [&where](const std::string& test) {
    return where + (where.empty() ? "WHERE " : " AND ") + test;
  };
  db::Params bound = params;
  bound.emplace_back("dc_now_e", now);
  bound.emplace_back("dc_now_x", now);
  bound.emplace_back("dc_now_h", now);
  bound.emplace_back("dc_now_ne", now);
  bound.emplace_back("dc_now_nh", now);
  const std::string expired = "(expiry_date IS NOT NULL AND expiry_date <= :dc_now_e)";
  const std::string inactive = "(expiry_date IS NOT NULL AND expiry_date <= :dc_now_x) OR " +
                               limit_reached(postgres) +
                               " OR (disabled_until IS NOT NULL AND disabled_until > :dc_now_h)";
  std::vector<db::Row> rows = db::query(
      uow,
      "SELECT COUNT(*) AS total, " + count_of(named + " AND " + expired) + " AS expired, " +
          count_of(named + " AND (" + inactive + ")") + " AS disabled, " +
          sum_of("CASE WHEN " + named + " THEN COALESCE(download_bytes, 0) ELSE 0 END") +
          " AS download, " +
          sum_of("CASE WHEN " + named + " THEN COALESCE(upload_bytes, 0) ELSE 0 END") +
          " AS upload, MIN(CASE WHEN expiry_date > :dc_now_ne THEN expiry_date END) AS "
          "next_expiry, MIN(CASE WHEN disabled_until > :dc_now_nh THEN disabled_until END) AS "
          "next_release FROM \"user\" " +
          (plain.empty() ? where : filtered(plain)),
      bound);
  DashboardCounts counts;
  if (!rows.empty()) {
    const db::Row& row = rows.front();
    counts.total = row.integer("total").value_or(0);
    counts.expired = row.integer("expired").value_or(0);
    counts.disabled = row.integer("disabled").value_or(0);
    counts.download = row.integer("download").value_or(0);
    counts.upload = row.integer("upload").value_or(0);
    for (const char* column : {"next_expiry", "next_release"}) {
      const std::optional<std::string>& text = row[column];
      if (!text) continue;
      // A text that is no date-time (a row the lists leave out and name) sets no change.
      std::optional<timeutil::DateTime> at = timeutil::parse_db_text(*text);
      if (at) counts.next_change = earliest(counts.next_change, *at);
    }
  }
  // Who is online, over every row of the set (a name compares as it is, whatever its row
  // holds besides), through the index of the names.
  db::Params online_params = params;
  counts.online = core::users().count(
      uow, filtered(named + " AND " + online_test(postgres, live, online_params)), online_params);
  // The rows left out above, when there are any: an index count of the set says.
  if (!plain.empty() && core::users().count(uow, where, params) != counts.total) {
    count_rows(uow, filtered("NOT (" + plain + ")"), params, now, counts);
  }
  return counts;
}

std::optional<DashboardCounts> DashboardCountsCache::find(const Key& key,
                                                          const timeutil::DateTime& now) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(key.scope);
  if (it == entries_.end()) return std::nullopt;
  const Entry& entry = it->second;
  if (entry.commits != key.commits || entry.online != key.online || entry.files != key.files) {
    return std::nullopt;
  }
  if (now < entry.counted_at || timeutil::diff_seconds(now, entry.counted_at) > MAX_AGE) {
    return std::nullopt;
  }
  if (entry.counts.next_change && now >= *entry.counts.next_change) return std::nullopt;
  return entry.counts;
}

void DashboardCountsCache::store(const Key& key, const timeutil::DateTime& counted_at,
                                 const DashboardCounts& counts) {
  std::lock_guard lock(mutex_);
  entries_[key.scope] = {key.commits, key.online, key.files, counted_at, counts};
}

std::shared_ptr<DashboardTally> DashboardCountsCache::tally(const std::string& scope) {
  std::lock_guard lock(mutex_);
  Kept& kept = tallies_[scope];
  kept.asked = ++asked_;
  if (!kept.tally) {
    kept.tally = std::make_shared<DashboardTally>();
    if (tallies_.size() > MAX_TALLIES) {
      auto oldest = std::min_element(
          tallies_.begin(), tallies_.end(),
          [](const auto& a, const auto& b) { return a.second.asked < b.second.asked; });
      tallies_.erase(oldest);
    }
  }
  return kept.tally;
}

}  // namespace tarvo::web
