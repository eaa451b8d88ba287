#include "users/user_edit_run.hpp"

#include <utility>

#include "db/model.hpp"
#include "users/value_parsers.hpp"

namespace tarvo::users {

void ChangeRecord::note(std::string text) {
  changes_log.push_back(std::move(text));
  has_any_change = true;
}

void ChangeRecord::record(const std::string& field, std::string text, Json old_value,
                          Json new_value) {
  note(std::move(text));
  old_values_log[field] = std::move(old_value);
  new_values_log[field] = std::move(new_value);
}

const Json* EditRun::find(std::string_view key) const {
  if (!data.is_object()) return nullptr;
  auto it = data.find(std::string(key));
  return it == data.end() ? nullptr : &*it;
}

bool EditRun::yes(std::string_view key) const {
  const Json* value = find(key);
  return value && truthy_value(*value);
}

void store_staged(EditRun& run) {
  // A read still open would make the write fail at once on SQLite once another connection has
  // written since; the write takes the lock first instead.
  if (run.uow.in_transaction()) run.uow.commit();
  run.uow.begin_write();
  core::users().update_changed(run.uow, run.user, run.stored);
  run.uow.commit();
  run.stored = run.user;
}

std::string or_none(const std::optional<std::string>& text) {
  return text && !text->empty() ? *text : std::string("None");
}

}  // namespace tarvo::users
