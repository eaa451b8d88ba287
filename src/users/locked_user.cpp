#include "users/locked_user.hpp"

#include <set>

#include "base/exec.hpp"
#include "db/model.hpp"
#include "users/edit/user_edit.hpp"

namespace tarvo::users {

bool with_user_locked(db::Database& db, const std::string& username,
                      const std::function<void(const core::User& row)>& change) {
  std::optional<int64_t> id;
  {
    db::UnitOfWork uow(db);
    if (std::optional<core::User> found =
            core::users().first(uow, "WHERE username = :u", {{"u", username}}))
      id = found->id;
  }
  if (!id) return false;
  exec::KeyLocks::Guard guard = lock_user_edit(*id);
  std::optional<core::User> row;
  {
    db::UnitOfWork uow(db);
    row = core::users().get(uow, *id);
  }
  if (!row || row->username != username) return false;
  change(*row);
  return true;
}

void with_users_locked(
    db::Database& db, const std::vector<std::string>& usernames,
    const std::function<void(const std::map<std::string, core::User>& rows)>& change) {
  std::map<std::string, core::User> rows;
  std::set<int64_t> ids;
  if (!usernames.empty()) {
    db::Params params;
    const std::string names = db::in_list("n", usernames, params);
    db::UnitOfWork uow(db);
    for (const core::User& row :
         core::users().select(uow, "WHERE username IN (" + names + ")", params)) {
      ids.insert(row.id);
    }
  }
  std::vector<exec::KeyLocks::Guard> guards;
  guards.reserve(ids.size());
  for (int64_t id : ids) guards.push_back(lock_user_edit(id));
  if (!ids.empty()) {
    const std::vector<int64_t> id_list(ids.begin(), ids.end());
    const std::set<std::string> wanted(usernames.begin(), usernames.end());
    db::Params params;
    const std::string in = db::in_list("i", id_list, params);
    db::UnitOfWork uow(db);
    for (core::User& row : core::users().select(uow, "WHERE id IN (" + in + ")", params)) {
      if (wanted.contains(row.username)) rows.emplace(row.username, std::move(row));
    }
  }
  change(rows);
}

}  // namespace tarvo::users
