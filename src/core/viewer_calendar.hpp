#pragma once
// Which calendar the viewer of a page gets, the `jalali_date` template filter, and the version
// marks of two static files that every page render receives.
#include <optional>
#include <string>
#include <variant>

#include "base/pyjson.hpp"
#include "base/timeutil.hpp"
#include "db/database.hpp"

namespace tarvo::core {

// "gregorian" or whatever calendar applies: a sub-admin session ("user_role" "sub_admin") takes
// its sub-admin row's calendar_system ("gregorian" when the row is missing or the value empty);
// every other viewer takes the settings document's calendar_system. `session` is null outside a
// request. Any failure gives "gregorian".
std::string resolve_calendar_system(const pyjson::Json* session, db::Database* db);
// The same with the settings document at hand (a request's snapshot).
std::string resolve_calendar_system(const pyjson::Json* session, db::Database* db,
                                    const pyjson::Json& settings);

// A value handed to the filter: a template value, or a date or date-and-time of the code.
using FilterValue = std::variant<pyjson::Json, timeutil::Date, timeutil::DateTime>;

// The `jalali_date` filter under a resolved calendar: nothing stays nothing and "" stays "";
// under "jalali" the Jalali text; otherwise a text unchanged, a date written "%Y-%m-%d", and
// any other value in its plain text form.
std::optional<std::string> jalali_date_filter(const FilterValue& value, bool with_month_name,
                                              const std::string& calendar_system);

}  // namespace tarvo::core
