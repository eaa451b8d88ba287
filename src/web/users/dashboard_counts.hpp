#pragma once
// The counts and traffic totals of the dashboard's figures over a set of users, from aggregate
// queries rather than from every row: what the users page's cards show, at any number of users.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "base/timeutil.hpp"
#include "db/database.hpp"
#include "db/model.hpp"
#include "users/status_cache.hpp"

namespace tarvo::web {

struct DashboardCounts {
  int64_t total = 0;   // every row of the set
  int64_t online = 0;  // the rest skip rows without a user name
  int64_t expired = 0;
  int64_t disabled = 0;  // not active: expired, data limit reached or held
  int64_t download = 0;
  int64_t upload = 0;
  // The first stored expiry or hold end after the time counted against: a flag may change there.
  std::optional<timeutil::DateTime> next_change;
};

// The figures over the users of table "user" that `where` ("WHERE ..." with its values in
// `params`, whose names must not start with "dc_") selects, against `live` and `now`: the same
// numbers as a walk over the rows with user_flags. On SQLite, rows whose stored values are not
// in the form the panel writes (date-times as "YYYY-MM-DD HH:MM:SS.ffffff", numbers as numbers)
// are read and counted one by one, as such a walk reads them.
DashboardCounts count_dashboard_users(db::UnitOfWork& uow, const std::string& where,
                                      const db::Params& params,
                                      const std::map<std::string, users::UserLiveStatus>& live,
                                      const timeutil::DateTime& now);

class DashboardTally;

// The counts per set of users. Where the database logs the users' changed rows (SQLite), each
// set's tally keeps them row by row (dashboard_tally.hpp). Elsewhere they are served again while
// nothing they depend on can have changed: no unit of work of this process committed a write
// since (Database::commits), the same users are online (users::online_set_version), the clock
// stands between the time counted against and the set's next expiry or hold end, and the entry
// is at most MAX_AGE seconds old (for a change made outside this process's units of work). A
// lock guards the maps, never held while counting.
class DashboardCountsCache {
 public:
  static constexpr double MAX_AGE = 30;

  struct Key {
    std::string scope;          // the set of users
    std::uint64_t commits = 0;  // read before the rows are
    std::uint64_t online = 0;   // read before the live statuses are
    std::string files;          // SQLite: the database files' sizes and times, for outside writers
  };
  std::optional<DashboardCounts> find(const Key& key, const timeutil::DateTime& now) const;
  void store(const Key& key, const timeutil::DateTime& counted_at, const DashboardCounts& counts);
  // The tally of the set (made on first use); at most MAX_TALLIES sets are kept, the least
  // recently asked for going first.
  static constexpr size_t MAX_TALLIES = 64;
  std::shared_ptr<DashboardTally> tally(const std::string& scope);

 private:
  struct Entry {
    std::uint64_t commits = 0;
    std::uint64_t online = 0;
    std::string files;
    timeutil::DateTime counted_at;
    DashboardCounts counts;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
  struct Kept {
    std::shared_ptr<DashboardTally> tally;
    std::uint64_t asked = 0;
  };
  std::map<std::string, Kept> tallies_;
  std::uint64_t asked_ = 0;
};

}  // namespace tarvo::web
