#pragma once
// The connection-limit ban duration: the minutes a user who keeps exceeding the connection
// limit is banned for (cheater_ban_duration_minutes; 0: no ban), which the traffic engine reads
// on every tick.
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// POST JSON {duration} (behind main_admin_required): duration (0 when absent) read as Python's
// int() reads it (a fraction cut toward zero, a text of a decimal integer with blanks around
// it, true 1, false 0) and saved as an integer; 200 "Cheater detection settings saved
// successfully.". 400 "Invalid duration format." for any other value, 400 "Duration cannot be
// negative." below 0, both with nothing saved. Any other failure (not JSON, not an object, a
// refused save) is logged as "Error saving cheater settings: <e>" and answered 500 {success:
// false, message: <e>}.
http::Response save_cheater_settings(http::Request& request);

}  // namespace tarvo::web
