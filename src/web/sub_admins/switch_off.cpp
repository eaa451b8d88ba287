#include "web/sub_admins/switch_off.hpp"

#include "core/model/users.hpp"
#include "db/model.hpp"
#include "users/sub_admins/rules.hpp"

namespace tarvo::web {

std::vector<SwitchedOffUser> users_to_switch_off(db::Database& db, int64_t sub_admin_id) {
  db::UnitOfWork uow(db);
  std::vector<SwitchedOffUser> out;
  for (const core::User& user :
       core::users().select_columns(uow, {"username", "disable_reason"},
                                    "WHERE sub_admin_id = :s ORDER BY id", {{"s", sub_admin_id}})) {
    if (users::sub_admin_hold_may_mark(user.disable_reason))
      out.push_back({user.id, user.username});
  }
  return out;
}

void mark_switched_off(db::UnitOfWork& uow, const std::vector<SwitchedOffUser>& users) {
  if (users.empty()) return;
  db::Params shape{{"id", int64_t{0}}, {"general", std::string("GENERAL_DISABLE")}};
  const std::string markable = users::sub_admin_hold_markable_sql(shape);
  db::RepeatedStatement mark(uow,
                             "UPDATE \"user\" SET disable_reason = 'SUB_ADMIN_DISABLED' WHERE id = "
                             ":id AND (" +
                                 markable + " OR disable_reason = :general)");
  for (const SwitchedOffUser& user : users) {
    db::Params params = shape;
    params.front().second = user.id;
    mark.run(params);
  }
}

}  // namespace tarvo::web
