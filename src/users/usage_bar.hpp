#pragma once
// The fill and colour of a user's traffic bar in the user lists: the used share of the data
// limit as a whole percent, and a colour from green over yellow to red with that percent, in a
// dark-appearance and a light-appearance variant (the stops are the pages' ok, warn and bad
// badge colours).
#include "base/pyjson.hpp"

namespace tarvo::users {

// {unlimited, pct, color, color_light} of a user data record (data_limit, data_limit_unit,
// total_traffic). No limit (null, 0 or "") gives the full green bar. Throws
// std::invalid_argument for a limit or a traffic figure that is not a number.
pyjson::Json get_usage_bar_info(const pyjson::Json& user_data);

}  // namespace tarvo::users
