#include "web/sub_admins/usage_api.hpp"

#include <algorithm>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "web/request/field_error.hpp"
#include "web/request/json_body.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

struct Sums {
  int64_t download = 0;
  int64_t upload = 0;
};

// The usage_date bounds of the two days, added to the condition.
std::string day_bounds(const std::string& start, const std::string& end, db::Params& params) {
  std::string where;
  if (auto from = timeutil::strptime(start, "%Y-%m-%d"); from && !start.empty()) {
    where += " AND usage_date >= :from_day";
    params.emplace_back("from_day", from->date());
  }
  if (auto to = timeutil::strptime(end, "%Y-%m-%d"); to && !end.empty()) {
    where += " AND usage_date <= :to_day";
    params.emplace_back("to_day", to->date());
  }
  return where;
}

Json usage_row(const std::string& name, const Sums& sums) {
  return {{"username", name},
          {"download_bytes", sums.download},
          {"upload_bytes", sums.upload},
          {"total_bytes", sums.download + sums.upload}};
}

// The rows, largest total first, stably.
void rank(std::vector<Json>& rows) {
  std::stable_sort(rows.begin(), rows.end(), [](const Json& a, const Json& b) {
    return a["total_bytes"].get<int64_t>() > b["total_bytes"].get<int64_t>();
  });
}

int64_t number(const std::optional<std::string>& text) {
  return text ? pytext::to_int(*text).value_or(0) : 0;
}

}  // namespace

http::Response get_sub_admin_usage_report(http::Request& request, db::Database& db) {
  db::Params params;
  const std::string where = day_bounds(request.args().value("start_date", ""),
                                       request.args().value("end_date", ""), params);
  db::UnitOfWork uow(db);
  std::map<int64_t, Sums> sums;
  for (const db::Row& row :
       db::query(uow,
                 "SELECT sub_admin_id, CAST(SUM(download_bytes) AS BIGINT) AS down, "
                 "CAST(SUM(upload_bytes) AS BIGINT) AS up "
                 "FROM sub_admin_daily_usage WHERE 1 = 1" +
                     where + " GROUP BY sub_admin_id",
                 params)) {
    sums[row.integer("sub_admin_id").value_or(0)] = {number(row["down"]), number(row["up"])};
  }
  std::vector<Json> rows;
  int64_t download = 0, upload = 0;
  for (const core::SubAdmin& s : core::sub_admins().select(uow, "ORDER BY id ASC")) {
    const Sums& own = sums[s.id];
    download += own.download;
    upload += own.upload;
    rows.push_back(usage_row(s.username, own));
  }
  rank(rows);
  return http::Response::json({{"success", true},
                               {"rows", Json(rows)},
                               {"total_download", download},
                               {"total_upload", upload}});
}

http::Response get_sub_admin_usage_report_detailed(http::Request& request, db::Database& db) {
  const Json* raw = readable_json_body(request);
  const Json body = raw && pytext::truthy(*raw) ? *raw : Json::object();
  object_or_refuse(body);
  const Json names = body.value("usernames", Json::array());
  if (!pytext::truthy(names)) {
    return http::Response::json({{"success", false}, {"message", "No resellers selected."}}, 400);
  }
  if (!names.is_array()) refuse_field("usernames", "a list of user names");
  const Json start = body.value("start_date", Json(""));
  const Json end = body.value("end_date", Json(""));
  db::Params params;
  std::vector<std::string> wanted;
  for (const Json& name : names) {
    if (name.is_string()) wanted.push_back(name.get<std::string>());
  }
  db::UnitOfWork uow(db);
  std::vector<core::SubAdmin> chosen;
  if (!wanted.empty()) {
    chosen = core::sub_admins().select(
        uow, "WHERE username IN (" + db::in_list("n", wanted, params) + ") ORDER BY id ASC",
        params);
  }
  if (chosen.empty()) {
    return http::Response::json({{"success", false}, {"message", "No matching resellers found."}},
                                404);
  }
  db::Params day_params;
  std::vector<int64_t> ids;
  for (const core::SubAdmin& s : chosen) ids.push_back(s.id);
  std::string where = "WHERE sub_admin_id IN (" + db::in_list("i", ids, day_params) + ")";
  where += day_bounds(start.is_string() ? start.get<std::string>() : "",
                      end.is_string() ? end.get<std::string>() : "", day_params);
  std::map<int64_t, Sums> per_admin;
  std::map<std::string, Sums> per_day;
  for (const db::Row& row :
       db::query(uow,
                 "SELECT sub_admin_id, CAST(usage_date AS TEXT) AS day, download_bytes, "
                 "upload_bytes FROM sub_admin_daily_usage " +
                     where,
                 day_params)) {
    const int64_t down = number(row["download_bytes"]);
    const int64_t up = number(row["upload_bytes"]);
    Sums& own = per_admin[row.integer("sub_admin_id").value_or(0)];
    own.download += down;
    own.upload += up;
    Sums& day = per_day[row["day"].value_or("").substr(0, 10)];
    day.download += down;
    day.upload += up;
  }
  std::vector<Json> rows;
  int64_t download = 0, upload = 0;
  for (const core::SubAdmin& s : chosen) {
    const Sums& own = per_admin[s.id];
    download += own.download;
    upload += own.upload;
    rows.push_back(usage_row(s.username, own));
  }
  rank(rows);
  Json daily = Json::array();
  for (const auto& [day, sums] : per_day) {
    daily.push_back({{"date", day},
                     {"download_bytes", sums.download},
                     {"upload_bytes", sums.upload},
                     {"total_bytes", sums.download + sums.upload}});
  }
  return http::Response::json({{"success", true},
                               {"start_date", start},
                               {"end_date", end},
                               {"rows", Json(rows)},
                               {"daily", std::move(daily)},
                               {"total_download", download},
                               {"total_upload", upload},
                               {"total_bytes", download + upload}});
}

}  // namespace tarvo::web
