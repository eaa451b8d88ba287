/*
 * Picks a calendar name for the viewer and renders template values under it. The shorter
 * resolve_calendar_system takes the current settings snapshot and hands over to the longer one,
 * which looks at the session before the settings. jalali_date_filter does no lookup itself: the
 * caller passes in the name that was resolved.
 */
#include "core/viewer_calendar.hpp"

#include "base/pytext.hpp"
#include "core/jalali.hpp"
#include "core/model/users.hpp"
#include "core/settings.hpp"

namespace tarvo::core {

std::string resolve_calendar_system(const pyjson::Json* session, db::Database* db) {
  return resolve_calendar_system(session, db, *settings_snapshot());
}

std::string resolve_calendar_system(const pyjson::Json* session, db::Database* db,
                                    const pyjson::Json& settings) {
  try {
    if (!session) return "gregorian";
    auto role = session->find("user_role");
    if (role != session->end() && role->is_string() && role->get<std::string>() == "sub_admin") {
      auto id = session->find("sub_admin_id");
      if (!db || id == session->end() || !id->is_number_integer()) return "gregorian";
      db::UnitOfWork uow(*db);
      auto row = sub_admins().get(uow, id->get<int64_t>());
      // An unset and an empty calendar_system count alike. A sub-admin never falls through to the
      // settings document below, so a panel set to "jalali" still gives such a viewer "gregorian".
      if (row && row->calendar_system && !row->calendar_system->empty()) {
        return *row->calendar_system;
      }
      return "gregorian";
    }
    auto it = settings.find("calendar_system");
    if (it == settings.end()) return "gregorian";
    return it->is_string() ? it->get<std::string>() : pytext::str(*it);
  } catch (const std::exception&) {
    return "gregorian";
  }
}

std::optional<std::string> jalali_date_filter(const FilterValue& value, bool with_month_name,
                                              const std::string& calendar_system) {
  if (const auto* json = std::get_if<pyjson::Json>(&value)) {
    if (json->is_null()) return std::nullopt;
    if (json->is_string() && json->get<std::string>().empty()) return std::string();
    if (calendar_system == "jalali") return format_jalali_date(JalaliInput(*json), with_month_name);
    return json->is_string() ? json->get<std::string>() : pytext::str(*json);
  }
  // The Json case has returned by now, so exactly one of these two pointers is set. That is why a
  // null date means datetime can be dereferenced.
  const auto* date = std::get_if<timeutil::Date>(&value);
  const auto* datetime = std::get_if<timeutil::DateTime>(&value);
  if (calendar_system == "jalali") {
    return date ? format_jalali_date(*date, with_month_name)
                : format_jalali_date(*datetime, with_month_name);
  }
  return date ? timeutil::strftime(*date, "%Y-%m-%d") : timeutil::strftime(*datetime, "%Y-%m-%d");
}

}  // namespace tarvo::core
