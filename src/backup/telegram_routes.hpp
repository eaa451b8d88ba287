#pragma once
// The views of Telegram backup delivery: the bot settings with their connection test, the
// manual Telegram backup with its progress, and the merge page of split backups with its
// one-time download. The route table puts the main-admin guards before them.
#include <optional>

#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::backup {

// The guard of the two settings routes: 401 {"error": "Unauthorized"} unless the session is
// the logged-in main admin's, before the body is read.
std::optional<http::Response> telegram_settings_refusal(http::Request& request);

// GET /get_telegram_settings, POST /save_telegram_settings, POST /test_telegram_connection
http::Response get_telegram_settings_view(http::Request& request);
http::Response save_telegram_settings_view(http::Request& request, db::Database& db);
http::Response test_telegram_connection_view(http::Request& request);

// POST /send_backup_to_telegram, GET /telegram_backup_status
http::Response send_backup_to_telegram_view(http::Request& request, db::Database& db);
http::Response telegram_backup_status_view(http::Request& request);

// GET and POST /margebacktel; GET /download_temp/<token>
http::Response merge_backup_parts_view(http::Request& request, web::Panel& panel);
http::Response download_temp_file_view(http::Request& request, const web::Panel& panel);

}  // namespace tarvo::backup
