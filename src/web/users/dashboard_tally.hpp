#pragma once
// The dashboard's counts over one set of users kept row by row, so that a refresh reads again
// only the rows that changed since the last one: those the database's log of the users names
// (on SQLite this process's writes, on PostgreSQL every writer's) and those whose expiry or hold
// end has passed since. On SQLite another process's write, and on both a log that no longer
// reaches back or a change of too many rows, reads the whole set again; so does a refresh
// FULL_READ_AGE seconds after the last whole read.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <unordered_map>
#include <utility>
#include <vector>

#include "base/timeutil.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "db/row_changes.hpp"
#include "web/users/dashboard_counts.hpp"

namespace tarvo::core {
struct User;
}

namespace tarvo::web {

class DashboardTally {
 public:
  // A write of another process that landed right behind one of this process's is not told
  // apart from it (Database::outside_writes): the whole set is read again at least this often.
  static constexpr double FULL_READ_AGE = 300;

  // The rows of table "user" changed since a mark the log gave (none: only the mark now),
  // asked for in the refresh's unit of work before it reads the rows.
  using ChangesSince = std::function<db::RowChangeLog::Changes(
      db::UnitOfWork&, std::optional<db::RowChangeLog::Mark>)>;

  // The counts over the users of table "user" that `where` ("WHERE ...", its values in
  // `params`, whose names must not start with "dt_") selects, as count_dashboard_users gives
  // them now. Reads in a unit of work of its own. Refreshes of one tally wait for each other.
  DashboardCounts refresh(db::Database& database, const ChangesSince& changes_since,
                          const std::string& where, const db::Params& params);

 private:
  using Names = std::unordered_map<std::string, int64_t>;  // the named rows per name
  struct Row {
    Names::value_type* name = nullptr;  // in names_; none: a row without a name, which counts
                                        // in the total only
    bool expired = false;
    bool inactive = false;
    int64_t download = 0;
    int64_t upload = 0;
  };
  using Turn = std::pair<timeutil::DateTime, int64_t>;  // a row's flags may change then

  void read_all(db::UnitOfWork& uow, const std::string& where, const db::Params& params,
                const timeutil::DateTime& now);
  void read_again(db::UnitOfWork& uow, const std::string& where, const db::Params& params,
                  const std::vector<int64_t>& ids, const timeutil::DateTime& now);
  void put(const core::User& user, const timeutil::DateTime& now);
  void remove(int64_t id);
  std::vector<int64_t> turned(const timeutil::DateTime& now);
  // Who is online over the rows, against the live statuses of `version`.
  void count_online(std::uint64_t version);

  std::mutex mutex_;
  bool made_ = false;
  db::RowChangeLog::Mark mark_;       // the log's mark the rows reach
  std::uint64_t outside_writes_ = 0;  // Database::outside_writes when they were read
  timeutil::DateTime counted_at_;
  timeutil::DateTime read_all_at_;
  // The online count holds for the statuses of this version (rows put or removed since add or
  // take their own status): a refresh under another version counts again.
  std::uint64_t online_version_ = 0;
  bool online_counted_ = false;
  std::unordered_map<int64_t, Row> rows_;
  Names names_;
  std::vector<Turn> turns_;  // a heap, the earliest first
  DashboardCounts counts_;   // next_change unset
};

}  // namespace tarvo::web
