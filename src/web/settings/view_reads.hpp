#pragma once
// What the server settings view reads each time it opens, answered in one reply: every read
// route of its cards, each run through its own rule (guard and handler) as if it had been asked
// for, its status and JSON body under its path. Each route stays for its other callers (a card
// that reads again after a change asks its own).
#include <array>
#include <string_view>

#include "http/request.hpp"
#include "http/response.hpp"
#include "http/router.hpp"

namespace tarvo::web {

// The read routes of the view's cards, in the order they are answered.
inline constexpr std::array<std::string_view, 12> SERVER_SETTINGS_VIEW_READS = {
    "/get_server_settings",
    "/get_show_master_ovpn",
    "/api/v1/ports",
    "/api/v1/tools/recent_backups",
    "/api/v1/tools/backup_schedule_settings",
    "/api/v1/ssl/domains",
    "/get_sub_admins_list_internal",
    "/get_telegram_settings",
    "/get_nodes",
    "/api/v1/system/migrate_status",
    "/update_status",
    "/api/v1/tools/migration_status",
};

// GET /get_server_settings_view: {"success": true, "reads": {<path>: {"status": <status>,
// "body": <JSON body, or null for an answer that is not JSON>}}}. A read that fails is told in
// its own entry (its error status, an outage's 503, or 500), never for the whole reply.
http::Response get_server_settings_view(http::Request& request, const http::Router& router);

}  // namespace tarvo::web
