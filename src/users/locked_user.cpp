#include "users/locked_user.hpp"

#include "base/exec.hpp"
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

}  // namespace tarvo::users
