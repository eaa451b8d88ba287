#include "subscription/device_registration.hpp"

#include <exception>

#include "base/exec.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"
#include "core/rules/text.hpp"
#include "db/model.hpp"

namespace tarvo::subscription {
namespace {

// HWID_REGISTER_LOCKS: one lock per user id, held around the look-up, count and insert of one
// fetch; never held with another lock of this module.
exec::KeyLocks& register_locks() {
  static exec::KeyLocks locks;
  return locks;
}

bool valid_hwid(const std::string& hwid) {
  static const regex::Regex pattern(HWID_VALID_RE);
  return pattern.match(hwid).has_value();
}

// The text cut to its column; none for one the column's rule (a text of one line) refuses: a
// client's header is kept only as the restore would take it.
std::optional<std::string> cut(const std::optional<std::string>& text, std::size_t length) {
  if (!text || rules::one_line("", *text)) return std::nullopt;
  return pytext::head(*text, length);
}

std::optional<core::UserHwid> find_device(db::UnitOfWork& uow, int64_t user_id,
                                          const std::string& hwid) {
  return core::user_hwids().first(uow, "WHERE user_id = :u AND hwid = :h",
                                  {{"u", user_id}, {"h", hwid}});
}

void refresh(db::UnitOfWork& uow, core::UserHwid& device, const DeviceTexts& texts) {
  const core::UserHwid before = device;
  device.last_seen = timeutil::now_local();
  auto take = [](std::optional<std::string>& stored, const std::optional<std::string>& given) {
    if (given && !given->empty()) stored = given;
  };
  take(device.device_os, texts.device_os);
  take(device.ver_os, texts.ver_os);
  take(device.device_model, texts.device_model);
  core::user_hwids().update_changed(uow, device, before);
  uow.commit();
}

}  // namespace

bool register_or_check_user_hwid(db::UnitOfWork& uow, const core::User& user,
                                 const std::string& hwid, const DeviceTexts& given) {
  if (hwid.empty() || !valid_hwid(hwid)) return true;
  const DeviceTexts texts{cut(given.device_os, DEVICE_OS_LENGTH), cut(given.ver_os, VER_OS_LENGTH),
                          cut(given.device_model, DEVICE_MODEL_LENGTH)};
  exec::KeyLocks::Guard held = register_locks().lock(std::to_string(user.id));
  // A read transaction begun before this could not write on SQLite once another connection has.
  uow.commit();
  uow.begin_write();
  if (std::optional<core::UserHwid> known = find_device(uow, user.id, hwid)) {
    refresh(uow, *known, texts);
    return true;
  }
  const int limit = user.max_clients.value_or(0);
  if (limit > 0 && core::user_hwids().count(uow, "WHERE user_id = :u", {{"u", user.id}}) >= limit) {
    uow.rollback();
    return false;
  }
  core::UserHwid device;
  device.user_id = user.id;
  device.hwid = hwid;
  device.device_os = texts.device_os;
  device.ver_os = texts.ver_os;
  device.device_model = texts.device_model;
  try {
    core::user_hwids().insert(uow, device);
    uow.commit();
    return true;
  } catch (const std::exception&) {
    // Registered in the meantime by another process (the pair is unique), or not storable.
    uow.rollback();
    return find_device(uow, user.id, hwid).has_value();
  }
}

}  // namespace tarvo::subscription
