/*
 * Turns the requests of the backup page into calls on the manual backup, the storage and the
 * schedule, and their results into JSON replies or gzip attachments. Both downloads answer a token
 * or name that leads to no file with the panel's not-found page, so the reason for the refusal is
 * not shown to the browser.
 */
#include "backup/routes.hpp"

#include <unistd.h>

#include "backup/daily_backup.hpp"
#include "backup/manual_backup.hpp"
#include "backup/progress_records.hpp"
#include "backup/storage.hpp"
#include "http/files.hpp"
#include "web/request/entry.hpp"

namespace tarvo::backup {

http::Response start_backup_view(http::Request&, db::Database& db) {
  return http::Response::json(start_backup_task(db));
}

http::Response backup_status_view(http::Request&) {
  return http::Response::json(backup_status().snapshot());
}

http::Response download_backup_file(http::Request& request, const web::Panel& panel) {
  const std::string token = request.view_args["token"];
  // A known token is not enough: the archive may have been removed since it was registered, so its
  // path is tested as well.
  std::optional<TempDownload> entry = find_temp_download(token);
  if (!entry || ::access(entry->path.c_str(), F_OK) != 0) {
    return web::page_not_found(request, panel);
  }
  // Built before the unlink below, because opening the file needs its name. The token is forgotten
  // only when the unlink succeeds, so an archive that could not be deleted keeps its token.
  http::Response reply = http::send_file(request, entry->path,
                                         {.download_name = entry->download_name,
                                          .as_attachment = true,
                                          .content_type = "application/gzip"});
  // The reply holds the file open: its body arrives whole although the name is gone.
  if (::unlink(entry->path.c_str()) == 0) forget_temp_download(token);
  return reply;
}

http::Response recent_backups_view(http::Request&) {
  ensure_backup_dir();
  try {
    pyjson::Json list = pyjson::Json::array();
    for (const StoredBackup& entry : recent_backups()) list.push_back(to_json(entry));
    return http::Response::json({{"success", true}, {"backups", list}});
  } catch (const std::exception& e) {
    return http::Response::json({{"success", false}, {"message", e.what()}}, 500);
  }
}

http::Response download_local_backup(http::Request& request, const web::Panel& panel) {
  std::string safe_name;
  // Also fills safe_name, the cleaned name that the browser is offered for the saved file.
  std::optional<std::string> path = stored_backup_path(request.view_args["filename"], safe_name);
  if (!path) return web::page_not_found(request, panel);
  return http::send_file(
      request, *path,
      {.download_name = safe_name, .as_attachment = true, .content_type = "application/gzip"});
}

http::Response backup_schedule_view(http::Request&) {
  return http::Response::json(backup_schedule_settings());
}

http::Response save_backup_schedule_view(http::Request& request, db::Database& db) {
  pyjson::Json body = request.is_json() ? request.json_silent() : pyjson::Json();
  try {
    // The settings code picks the HTTP status together with the reply; only an exception becomes a
    // 500 here.
    auto [status, reply] = save_backup_schedule_settings(&db, body);
    return http::Response::json(reply, status);
  } catch (const std::exception& e) {
    // A settings file that cannot be saved over, or a scheduler that refuses the job.
    return http::Response::json({{"success", false}, {"message", e.what()}}, 500);
  }
}

}  // namespace tarvo::backup
