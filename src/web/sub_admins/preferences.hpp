#pragma once
// A logged-in sub-admin's own contact (the support contact its users' subscription pages show)
// and the calendar its pages show dates in.
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::web {

// 200 {"success": true, "telegram_id": <stored, "" for none>}; 404 "Not found" without the row.
http::Response get_sub_admin_contact(http::Request& request, db::Database& db);
// JSON telegram_id (default ""), trimmed, stored: "Your contact info updated successfully.".
http::Response update_sub_admin_contact(http::Request& request, db::Database& db);
// JSON system "gregorian" (default) or "jalali", tested before the look-up: "Calendar system
// updated."; else 400 "Invalid calendar system.".
http::Response save_sub_admin_calendar_system(http::Request& request, db::Database& db);

}  // namespace tarvo::web
