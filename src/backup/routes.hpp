#pragma once
// The views of the backup side of the backup page: the manual backup's start, status and
// one-time download, the list and download of stored backups, and the daily schedule. All are
// for the main admin only (the route table puts main_admin_required before them).
#include "http/request.hpp"
#include "http/response.hpp"
#include "web/request/panel.hpp"

namespace tarvo::backup {

// POST /api/v1/tools/start_backup
http::Response start_backup_view(http::Request& request, db::Database& db);
// GET /api/v1/tools/backup_status
http::Response backup_status_view(http::Request& request);
// GET /download_backup_file/<token>: the archive as application/gzip, once; the not-found page
// otherwise.
http::Response download_backup_file(http::Request& request, const web::Panel& panel);
// GET /api/v1/tools/recent_backups
http::Response recent_backups_view(http::Request& request);
// GET /download_local_backup/<path:filename>
http::Response download_local_backup(http::Request& request, const web::Panel& panel);
// GET and POST /api/v1/tools/backup_schedule_settings
http::Response backup_schedule_view(http::Request& request);
http::Response save_backup_schedule_view(http::Request& request, db::Database& db);

}  // namespace tarvo::backup
