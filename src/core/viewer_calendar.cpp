#include "core/viewer_calendar.hpp"

#include <sys/stat.h>

#include "base/exec.hpp"
#include "base/pytext.hpp"
#include "core/app_version.hpp"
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
  const auto* date = std::get_if<timeutil::Date>(&value);
  const auto* datetime = std::get_if<timeutil::DateTime>(&value);
  if (calendar_system == "jalali") {
    return date ? format_jalali_date(*date, with_month_name)
                : format_jalali_date(*datetime, with_month_name);
  }
  return date ? timeutil::strftime(*date, "%Y-%m-%d") : timeutil::strftime(*datetime, "%Y-%m-%d");
}

std::string static_file_version(const std::string& static_folder, const std::string& relative) {
  // A page names some fifty files: each is examined at most once a second, not per page.
  static exec::TtlCache<std::string, std::string> versions(1.0);
  std::string path = static_folder + "/" + relative;
  if (std::optional<std::string> known = versions.get(path)) return std::move(*known);
  struct stat st {};
  std::string version = ::stat(path.c_str(), &st) != 0
                            ? std::string(APP_VERSION)
                            : std::to_string(static_cast<long long>(st.st_mtim.tv_sec));
  versions.put(std::move(path), version);
  return version;
}

std::string static_css_version(const std::string& static_folder) {
  return static_file_version(static_folder, "style.css");
}

std::string static_js_version(const std::string& static_folder) {
  return static_file_version(static_folder, "js/custom-select.js");
}

}  // namespace tarvo::core
