#include "backup/telegram_routes.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "backup/merge.hpp"
#include "backup/progress_records.hpp"
#include "backup/telegram_backup.hpp"
#include "backup/telegram_delivery.hpp"
#include "backup/telegram_settings.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "http/files.hpp"
#include "http/session.hpp"
#include "web/request/api_scope.hpp"
#include "web/request/entry.hpp"

namespace tarvo::backup {
namespace {

const pyjson::Json& json_body(http::Request& request) {
  static const pyjson::Json none;
  return request.is_json() ? request.json_silent() : none;
}

}  // namespace

std::optional<http::Response> telegram_settings_refusal(http::Request& request) {
  const http::Session& session = http::session(request);
  const pyjson::Json* logged_in = session.get("logged_in");
  if (logged_in && pytext::truthy(*logged_in) && session.get_string("user_role") == "main_admin") {
    return std::nullopt;
  }
  return http::Response::json({{"error", "Unauthorized"}}, 401);
}

http::Response get_telegram_settings_view(http::Request&) {
  return http::Response::json(stored_telegram_settings());
}

http::Response save_telegram_settings_view(http::Request& request, db::Database& db) {
  auto [status, reply] = save_telegram_settings(&db, json_body(request));
  return http::Response::json(reply, status);
}

http::Response test_telegram_connection_view(http::Request& request) {
  auto [status, reply] = test_telegram_connection(json_body(request));
  return http::Response::json(reply, status);
}

http::Response send_backup_to_telegram_view(http::Request& request, db::Database& db) {
  std::string merge_url;
  try {
    merge_url = web::api_request_base_url(request) + MERGE_PAGE_PATH;
  } catch (const std::exception& e) {
    log::warning("send_backup_to_telegram: could not capture browser address for merge_url: {}",
                 e.what());
  }
  return http::Response::json(start_telegram_backup(&db, merge_url));
}

http::Response telegram_backup_status_view(http::Request&) {
  return http::Response::json(telegram_backup_status().snapshot());
}

http::Response merge_backup_parts_view(http::Request& request, web::Panel& panel) {
  if (request.method != "POST") return panel.render(request, "settings/merge_backup.html");
  auto [status, reply] = merge_backup_parts(request, web::api_request_base_url(request));
  return http::Response::json(reply, status);
}

http::Response download_temp_file_view(http::Request& request, const web::Panel& panel) {
  const std::string token = request.view_args["token"];
  std::optional<TempDownload> entry = find_temp_download(token);
  struct stat st {};
  if (!entry || ::stat(entry->path.c_str(), &st) != 0) return web::page_not_found(request, panel);
  std::string name = entry->path.substr(entry->path.rfind('/') + 1);
  http::Response reply = http::send_file(
      request, entry->path,
      {.download_name = name, .as_attachment = true, .content_type = "application/gzip"});
  // The reply holds the file open: its body arrives whole although the name is gone. The first
  // step that fails ends the clean-up.
  std::string folder = entry->path.substr(0, entry->path.rfind('/'));
  if (::unlink(entry->path.c_str()) == 0 && ::rmdir(folder.c_str()) == 0) {
    forget_temp_download(token);
  }
  return reply;
}

}  // namespace tarvo::backup
