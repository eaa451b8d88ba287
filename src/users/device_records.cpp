#include "users/device_records.hpp"

#include <optional>
#include <string>

#include "base/timeutil.hpp"
#include "db/model.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;

Json optional_text(const std::optional<std::string>& value) {
  return value ? Json(*value) : Json();
}

Json minute_text(const std::optional<core::DateTime>& value) {
  return value ? Json(timeutil::strftime(*value, "%Y-%m-%d %H:%M")) : Json();
}

}  // namespace

Json hwid_row_to_dict(const core::UserHwid& row) {
  return {{"id", row.id},
          {"hwid", row.hwid},
          {"device_os", optional_text(row.device_os)},
          {"ver_os", optional_text(row.ver_os)},
          {"device_model", optional_text(row.device_model)},
          {"first_seen", minute_text(row.first_seen)},
          {"last_seen", minute_text(row.last_seen)}};
}

Json user_device_records(db::UnitOfWork& uow, int64_t user_id) {
  Json hwids = Json::array();
  for (const core::UserHwid& row : core::user_hwids().select(
           uow, "WHERE user_id = :u ORDER BY last_seen DESC", {{"u", user_id}})) {
    hwids.push_back(hwid_row_to_dict(row));
  }
  return hwids;
}

}  // namespace tarvo::users
