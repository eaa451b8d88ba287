#pragma once
// The users list's counts, kept while nothing they depend on can have changed: no unit of work
// of this process committed a write since (UnitOfWork::commits_before), the
// database files are as they were (SQLite: a write of another process changes them), and the
// entry is at most MAX_AGE seconds old (a write on PostgreSQL from outside this process). A
// query with a time among its values is never kept: the time differs at every request.
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "db/model.hpp"
#include "web/users/list/query.hpp"

namespace tarvo::web {

class ListCountsCache {
 public:
  static constexpr double MAX_AGE = 30;
  static constexpr size_t MAX_ENTRIES = 256;

  // The key of a count of `sql` with `params` on the unit's database, or nothing when it is
  // not to be kept.
  static std::optional<std::string> scope_of(db::UnitOfWork& uow, const std::string& sql,
                                             const db::Params& params);
  std::optional<UserCounts> find(const std::string& scope, std::uint64_t commits,
                                 const std::string& files) const;
  void store(const std::string& scope, std::uint64_t commits, std::string files,
             const UserCounts& counts);

 private:
  struct Entry {
    std::uint64_t commits = 0;
    std::string files;
    double at = 0;
    UserCounts counts;
  };
  mutable std::mutex mutex_;
  std::map<std::string, Entry> entries_;
};

}  // namespace tarvo::web
