#include "web/users/dashboard_tally.hpp"

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <optional>

#include "base/pyjson.hpp"
#include "core/model/users.hpp"
#include "users/status_cache.hpp"
#include "web/users/status_figures.hpp"

namespace tarvo::web {
namespace {

// Past this share of the set, reading the changed rows one by one costs more than reading all.
constexpr size_t kReadAllShare = 4;

bool is_online(const std::string& name) {
  std::optional<users::UserLiveStatus> status = users::user_live_status(name);
  return status && status->active > 0;
}

std::string narrowed(const std::string& where, const std::string& test) {
  return where + (where.empty() ? "WHERE " : " AND ") + test;
}

}  // namespace

DashboardCounts DashboardTally::refresh(db::Database& database, const ChangesSince& changes_since,
                                        const std::string& where, const db::Params& params) {
  std::lock_guard lock(mutex_);
  // Read before the rows and the live statuses are: what changes after them is found by the
  // next refresh.
  const std::uint64_t outside = database.outside_writes();
  const std::uint64_t online_version = users::online_set_version();
  if (online_version != online_version_) online_counted_ = false;
  const timeutil::DateTime now = timeutil::now_local();
  db::RowChangeLog::Mark mark;
  try {
    db::UnitOfWork uow(database);
    db::RowChangeLog::Changes changes =
        changes_since(uow, made_ ? std::optional(mark_) : std::nullopt);
    mark = changes.mark();
    bool whole = !made_ || outside != outside_writes_ || changes.all || now < counted_at_ ||
                 timeutil::diff_seconds(now, read_all_at_) > FULL_READ_AGE ||
                 turns_.size() > 2 * rows_.size() + 1024;
    std::vector<int64_t> ids;
    if (!whole) {
      ids = std::move(changes.ids);
      std::vector<int64_t> due = turned(now);
      ids.insert(ids.end(), due.begin(), due.end());
      std::sort(ids.begin(), ids.end());
      ids.erase(std::unique(ids.begin(), ids.end()), ids.end());
      whole = ids.size() > rows_.size() / kReadAllShare + 64;
    }
    if (whole) {
      read_all(uow, where, params, now);
    } else if (!ids.empty()) {
      read_again(uow, where, params, ids, now);
    }
  } catch (const std::exception&) {
    made_ = false;  // part of it may be read: all of it is read next time
    throw;
  }
  made_ = true;
  mark_ = mark;
  outside_writes_ = outside;
  counted_at_ = now;
  if (!online_counted_) count_online(online_version);
  return counts_;
}

void DashboardTally::read_all(db::UnitOfWork& uow, const std::string& where,
                              const db::Params& params, const timeutil::DateTime& now) {
  rows_.clear();
  names_.clear();
  turns_.clear();
  counts_ = {};
  online_counted_ = false;
  core::users().for_each_columns(uow, FLAG_COLUMNS, where, params,
                                 [&](const core::User& user) { put(user, now); });
  read_all_at_ = now;
}

void DashboardTally::read_again(db::UnitOfWork& uow, const std::string& where,
                                const db::Params& params, const std::vector<int64_t>& ids,
                                const timeutil::DateTime& now) {
  db::Params bound = params;
  std::string listed;
  if (uow.database().is_postgres()) {
    std::string array = "{";
    for (int64_t id : ids) array += (array.size() > 1 ? "," : "") + std::to_string(id);
    bound.emplace_back("dt_ids", array + "}");
    listed = "id = ANY(CAST(:dt_ids AS BIGINT[]))";
  } else {
    pyjson::Json list = pyjson::Json::array();
    for (int64_t id : ids) list.push_back(id);
    bound.emplace_back("dt_ids", pyjson::dumps(list));
    listed = "id IN (SELECT value FROM json_each(:dt_ids))";
  }
  // Rows no longer there, or no longer in the set, are not read.
  for (int64_t id : ids) remove(id);
  core::users().for_each_columns(uow, FLAG_COLUMNS, narrowed(where, listed), bound,
                                 [&](const core::User& user) { put(user, now); });
}

void DashboardTally::put(const core::User& user, const timeutil::DateTime& now) {
  Row row;
  ++counts_.total;
  if (!user.username.empty()) {
    const UserFlags flags = user_flags(user, now);
    row.expired = flags.expired;
    row.inactive = !flags.active();
    row.download = user.download_bytes.value_or(0);
    row.upload = user.upload_bytes.value_or(0);
    counts_.expired += row.expired;
    counts_.disabled += row.inactive;
    counts_.download += row.download;
    counts_.upload += row.upload;
    auto name = names_.try_emplace(user.username, 0).first;
    ++name->second;
    row.name = &*name;  // elements stay where they are when the map grows
    if (online_counted_ && is_online(user.username)) ++counts_.online;
    for (const auto& at : {user.expiry_date, user.disabled_until}) {
      if (at && *at > now) {
        turns_.emplace_back(*at, user.id);
        std::push_heap(turns_.begin(), turns_.end(), std::greater<>());
      }
    }
  }
  rows_[user.id] = std::move(row);
}

void DashboardTally::remove(int64_t id) {
  auto it = rows_.find(id);
  if (it == rows_.end()) return;
  const Row& row = it->second;
  --counts_.total;
  if (row.name) {
    counts_.expired -= row.expired;
    counts_.disabled -= row.inactive;
    counts_.download -= row.download;
    counts_.upload -= row.upload;
    if (online_counted_ && is_online(row.name->first)) --counts_.online;
    if (--row.name->second == 0) names_.erase(names_.find(row.name->first));
  }
  rows_.erase(it);
}

std::vector<int64_t> DashboardTally::turned(const timeutil::DateTime& now) {
  std::vector<int64_t> due;
  while (!turns_.empty() && turns_.front().first <= now) {
    due.push_back(turns_.front().second);
    std::pop_heap(turns_.begin(), turns_.end(), std::greater<>());
    turns_.pop_back();
  }
  return due;
}

void DashboardTally::count_online(std::uint64_t version) {
  int64_t online = 0;
  for (const auto& [name, status] : users::user_status_snapshot()) {
    if (status.active <= 0 || name.empty()) continue;
    if (auto it = names_.find(name); it != names_.end()) online += it->second;
  }
  counts_.online = online;
  online_version_ = version;
  online_counted_ = true;
}

}  // namespace tarvo::web
