// Backups: the manual and daily backups, the stored archives, the restore check and start, the
// Telegram delivery and the merge page of split archives.
#include "app/route_tables.hpp"
#include "backup/merge.hpp"
#include "backup/restore/panel_steps.hpp"
#include "backup/restore/routes.hpp"
#include "backup/restore/start.hpp"
#include "backup/routes.hpp"
#include "backup/telegram_delivery.hpp"
#include "backup/telegram_routes.hpp"
#include "web/request/guards.hpp"

namespace tarvo::app {
namespace {

// The upload routes that take a backup archive accept bodies up to the panel's upload limit and
// answer a larger one in the JSON their page reads.
http::Rule backup_upload_rule(std::string endpoint, http::Handler handler, http::Guard guard) {
  http::Rule rule;
  rule.methods = {"POST"};
  rule.endpoint = std::move(endpoint);
  rule.handler = std::move(handler);
  rule.guard = std::move(guard);
  rule.max_body = backup::BACKUP_UPLOAD_LIMIT;
  rule.too_large = [](http::Request&) {
    return http::Response::json({{"success", false}, {"message", backup::BACKUP_TOO_LARGE}}, 413);
  };
  return rule;
}

}  // namespace

void register_backup_routes(RouteRegistry& routes, web::Panel& panel,
                            const web::UserCreationServices& services) {
  db::Database& db = panel.db();
  const auto on_db = database_views(db);

  // Backup archives: the manual backup's one-time download and the stored backups.
  routes.route(
      "/download_backup_file/<token>", {"GET"}, "download_backup_file",
      [&panel](http::Request& r) { return backup::download_backup_file(r, panel); },
      web::main_admin_required());
  routes.route(
      "/download_local_backup/<path:filename>", {"GET"}, "download_local_backup",
      [&panel](http::Request& r) { return backup::download_local_backup(r, panel); },
      web::main_admin_required());
  // The check of an uploaded backup before a restore.
  routes.panel_route("restore_check",
                     backup_upload_rule("restore_check", on_db(backup::restore_check_view),
                                        web::main_admin_required()));
  // The start of a checked restore: the worker runs in the background.
  routes.panel_route(
      "restore_execute", {"POST"}, "restore_execute",
      [&db, &node_session = services.node_session](http::Request& r) {
        return backup::restore_execute_view(
            r, [&db, &node_session](const backup::PendingRestore& pending, bool replace) {
              backup::start_panel_restore(db, node_session, pending, replace);
            });
      },
      web::main_admin_required());

  // Telegram backup delivery: the bot settings and the manual Telegram backup. The settings
  // answer 401 themselves, before the body is read.
  routes.route("/get_telegram_settings", {"GET"}, "get_telegram_settings",
               backup::get_telegram_settings_view, backup::telegram_settings_refusal);
  routes.route(
      "/save_telegram_settings", {"POST"}, "save_telegram_settings",
      [&db](http::Request& r) { return backup::save_telegram_settings_view(r, db); },
      backup::telegram_settings_refusal);
  routes.route("/test_telegram_connection", {"POST"}, "test_telegram_connection",
               backup::test_telegram_connection_view, web::main_admin_required());
  routes.route(
      "/send_backup_to_telegram", {"POST"}, "send_backup_to_telegram",
      [&db](http::Request& r) { return backup::send_backup_to_telegram_view(r, db); },
      web::main_admin_required());
  routes.route("/telegram_backup_status", {"GET"}, "telegram_backup_status",
               backup::telegram_backup_status_view, web::main_admin_required());

  // The merge page of split archives. The parts of one archive come in one upload, within the
  // panel's upload limit.
  // The page is shown to a browser; the upload, which the page's script sends, answers JSON.
  const http::Handler merge_view = [&panel](http::Request& r) {
    return backup::merge_backup_parts_view(r, panel);
  };
  http::Rule merge =
      backup_upload_rule("merge_backup_parts", merge_view, web::main_admin_required());
  merge.rule = backup::MERGE_PAGE_PATH;
  routes.add(merge);
  merge.methods = {"GET"};
  merge.answers_json = false;
  routes.router().add(std::move(merge));
  routes.route(
      "/download_temp/<token>", {"GET"}, "download_temp_file",
      [&panel](http::Request& r) { return backup::download_temp_file_view(r, panel); },
      web::main_admin_required());

  // Backup tools: the manual backup, the stored backups and the daily schedule.
  routes.route(
      "/api/v1/tools/start_backup", {"POST"}, "start_backup_task",
      [&db](http::Request& r) { return backup::start_backup_view(r, db); },
      web::main_admin_required());
  routes.route("/api/v1/tools/backup_status", {"GET"}, "get_backup_status_v2",
               backup::backup_status_view, web::main_admin_required());
  routes.route("/api/v1/tools/backup_schedule_settings", {"GET"}, "get_backup_schedule_settings",
               backup::backup_schedule_view, web::main_admin_required());
  routes.route(
      "/api/v1/tools/backup_schedule_settings", {"POST"}, "save_backup_schedule_settings",
      [&db](http::Request& r) { return backup::save_backup_schedule_view(r, db); },
      web::main_admin_required());
  routes.route("/api/v1/tools/recent_backups", {"GET"}, "get_recent_backups",
               backup::recent_backups_view, web::main_admin_required());
  routes.route("/api/v1/tools/restore_status", {"GET"}, "get_restore_status_v2",
               backup::restore_status_view, web::main_admin_required());
}

}  // namespace tarvo::app
