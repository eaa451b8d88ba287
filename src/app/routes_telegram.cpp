// Telegram backup delivery: the bot settings and their test, the manual Telegram backup, and
// the merge page of split backups with its one-time download. Root rules, main admin only.
#include "app/route_tables.hpp"
#include "backup/backup_merge.hpp"
#include "backup/telegram_delivery.hpp"
#include "backup/telegram_routes.hpp"
#include "web/guards.hpp"

namespace tarvo::app {

void register_telegram_routes(RouteRegistry& routes, web::Panel& panel) {
  db::Database& db = panel.db();
  // The settings answer 401 themselves, before the body is read.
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
  // The parts of one archive come in one upload, within the panel's upload limit.
  http::Rule merge;
  merge.methods = {"GET", "POST"};
  merge.rule = backup::MERGE_PAGE_PATH;
  merge.endpoint = "merge_backup_parts";
  merge.handler = [&panel](http::Request& r) { return backup::merge_backup_parts_view(r, panel); };
  merge.guard = web::main_admin_required();
  merge.max_body = backup::MERGE_UPLOAD_LIMIT;
  routes.router().add(std::move(merge));
  routes.route(
      "/download_temp/<token>", {"GET"}, "download_temp_file",
      [&panel](http::Request& r) { return backup::download_temp_file_view(r, panel); },
      web::main_admin_required());
}

}  // namespace tarvo::app
