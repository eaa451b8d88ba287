#pragma once
// IANA time zone names, as the time zone database (ICU's copy of it) knows them.
#include <string_view>

namespace tarvo::timeutil {

// True when the zone name is in the database; the name is looked up, never opened as a path.
bool is_known_timezone(std::string_view name);

}  // namespace tarvo::timeutil
