#include "web/users/list/counts_cache.hpp"

#include <variant>

#include "base/timeutil.hpp"

namespace tarvo::web {

std::optional<std::string> ListCountsCache::scope_of(db::UnitOfWork& uow, const std::string& sql,
                                                     const db::Params& params) {
  std::string scope = std::to_string(uow.database().serial()) + '\n' + sql;
  for (const auto& [name, value] : params) {
    scope += '\n' + name + '=';
    if (const auto* i = std::get_if<int64_t>(&value)) {
      scope += 'i' + std::to_string(*i);
    } else if (const auto* s = std::get_if<std::string>(&value)) {
      scope += 's' + *s;
    } else if (const auto* b = std::get_if<bool>(&value)) {
      scope += *b ? "b1" : "b0";
    } else if (std::holds_alternative<std::monostate>(value)) {
      scope += 'n';
    } else {
      return std::nullopt;  // a time, or a number whose text may not be exact
    }
  }
  return scope;
}

std::optional<UserCounts> ListCountsCache::find(const std::string& scope, std::uint64_t commits,
                                                const std::string& files) const {
  std::lock_guard lock(mutex_);
  auto it = entries_.find(scope);
  if (it == entries_.end()) return std::nullopt;
  const Entry& entry = it->second;
  if (entry.commits != commits || entry.files != files ||
      timeutil::monotonic() - entry.at > MAX_AGE) {
    return std::nullopt;
  }
  return entry.counts;
}

void ListCountsCache::store(const std::string& scope, std::uint64_t commits, std::string files,
                            const UserCounts& counts) {
  std::lock_guard lock(mutex_);
  if (entries_.size() >= MAX_ENTRIES && !entries_.count(scope)) entries_.clear();
  entries_[scope] = Entry{commits, std::move(files), timeutil::monotonic(), counts};
}

}  // namespace tarvo::web
