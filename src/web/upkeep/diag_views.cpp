#include "web/upkeep/diag_views.hpp"

#include <cmath>
#include <stdexcept>

#include "base/ascii_fold.hpp"
#include "base/log.hpp"
#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "http/error.hpp"
#include "maintenance/diag_log_view.hpp"
#include "maintenance/diag_logging.hpp"
#include "maintenance/diag_loop.hpp"
#include "maintenance/diag_snapshots.hpp"
#include "web/request/csrf.hpp"
#include "web/request/template_globals.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;
namespace diag = maintenance;

Json fail(const std::string& error) {
  return {{"ok", false}, {"error", error}};
}

// Python int() of a query value.
int64_t whole_number(const std::string& text) {
  auto value = pytext::to_int(text);
  if (!value) {
    throw std::invalid_argument("invalid literal for int() with base 10: " +
                                pytext::repr_str(text));
  }
  return *value;
}

// Python int() of a JSON value: numbers cut toward zero, texts of digits, booleans as 0 and 1.
int64_t whole_number(const Json& value) {
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_number_integer()) return value.get<int64_t>();
  if (value.is_number_float()) {
    double d = value.get<double>();
    if (!std::isfinite(d)) throw std::overflow_error("cannot convert float infinity to integer");
    return static_cast<int64_t>(std::trunc(d));
  }
  if (value.is_string()) return whole_number(value.get<std::string>());
  throw std::invalid_argument(
      "int() argument must be a string, a bytes-like object or a real number, not '" +
      std::string(value.is_null() ? "NoneType" : value.type_name()) + "'");
}

diag::LogQuery log_query(const http::Request& request) {
  const http::Args& args = request.args();
  return {args.contains("name") ? std::optional(args.value("name")) : std::nullopt,
          args.contains("lines") ? std::optional(whole_number(args.value("lines"))) : std::nullopt,
          args.contains("filter") ? std::optional(args.value("filter")) : std::nullopt};
}

diag::StoredSnapshot snapshot_or_404(db::UnitOfWork& uow, const http::Request& request) {
  auto found = diag::find_snapshot(uow, request.view_args.int_arg("snap_id"));
  if (!found) http::abort(404);
  return std::move(*found);
}

}  // namespace

http::Response admin_diag_snapshot(http::Request&, db::Database& db) {
  db::UnitOfWork uow(db);
  Json payload = diag::collect_diagnostics(uow);
  Json id = nullptr;
  try {
    id = diag::store_snapshot(uow, "panel", payload);
    diag::diag_logger().info("Manual Snapshot Taken - ID: " + id.dump());
    if (diag::payload_count(payload, "postgres", "idle_in_tx") > 0) {
      diag::diag_logger().warning("⚠️ DANGER: IDLE IN TX DETECTED IN SNAPSHOT " + id.dump());
    }
  } catch (const std::exception& e) {
    try {
      uow.rollback();
    } catch (const std::exception&) {
    }
    payload["store_error"] = db::shown_error_text(e);
  }
  try {
    diag::prune_debug_snapshots(uow, diag::diag_settings().keep_days);
  } catch (const std::exception&) {
    uow.rollback();
  }
  return http::Response::json({{"ok", true}, {"id", id}, {"data", payload}});
}

http::Response admin_diag_history(http::Request& request, db::Database& db) {
  int64_t limit = whole_number(request.args().value("limit", "200"));
  limit = std::clamp<int64_t>(limit, 1, 500);
  db::UnitOfWork uow(db);
  Json items = Json::array();
  for (const diag::StoredSnapshot& s : diag::recent_snapshots(uow, limit)) {
    items.push_back(diag::snapshot_summary(s));
  }
  return http::Response::json({{"ok", true}, {"items", items}});
}

http::Response admin_diag_history_one(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  diag::StoredSnapshot s = snapshot_or_404(uow, request);
  return http::Response::json({{"ok", true},
                               {"id", s.id},
                               {"created_at", s.created_at},
                               {"source", s.source},
                               {"data", s.data}});
}

http::Response admin_diag_download_snapshot(http::Request& request, db::Database& db) {
  db::UnitOfWork uow(db);
  diag::StoredSnapshot s = snapshot_or_404(uow, request);
  http::Response reply(pyjson::dumps(s.data, {.indent = 2}), 200, "application/json");
  reply.headers.set("Content-Disposition", "attachment;filename=snapshot_" +
                                               request.view_args["snap_id"] + "_" +
                                               s.created_compact + ".json");
  return reply;
}

http::Response admin_diag_set_interval(http::Request& request) {
  try {
    const Json& body = request.json();
    if (!body.is_object()) throw std::invalid_argument("the body is not a JSON object");
    auto found = body.find("interval");
    int64_t seconds = found == body.end() ? 60 : whole_number(*found);
    seconds = std::max<int64_t>(seconds, 60);
    diag::set_diag_interval(seconds);
    diag::diag_logger().info("Admin changed auto snapshot interval to " + std::to_string(seconds) +
                             " seconds.");
    return http::Response::json({{"ok", true}, {"interval", seconds}});
  } catch (const std::exception& e) {
    return http::Response::json(fail(db::shown_error_text(e)), 400);
  }
}

http::Response admin_diag_get_interval(http::Request&) {
  return http::Response::json({{"ok", true}, {"interval", diag::get_diag_interval()}});
}

http::Response admin_diag_clear(http::Request&, db::Database& db) {
  db::UnitOfWork uow(db);
  try {
    diag::delete_all_snapshots(uow);
    // Every log file open in the handlers is emptied in place; rotated files stay.
    log::truncate_log_files();
    diag::diag_logger().truncate();
    diag::diag_logger().info("System diagnostics and logs were cleared by Admin.");
    log::info("Panel logs were cleared by Admin.");
    return http::Response::json({{"ok", true}});
  } catch (const std::exception& e) {
    try {
      uow.rollback();
    } catch (const std::exception&) {
    }
    return http::Response::json(fail(db::shown_error_text(e)), 500);
  }
}

http::Response admin_diag_logs(http::Request& request) {
  diag::LogSelection s = diag::select_log_lines(log_query(request), 500, 5000);
  return http::Response::json({{"ok", true},
                               {"name", s.name},
                               {"path", s.path},
                               {"lines", s.lines},
                               {"filter", s.filter},
                               {"tail", s.tail}});
}

http::Response admin_diag_download_log(http::Request& request) {
  diag::LogSelection s = diag::select_log_lines(log_query(request), 1000, 10000);
  std::string body;
  for (size_t i = 0; i < s.tail.size(); ++i) {
    if (i) body += '\n';
    body += s.tail[i];
  }
  std::string stamp = timeutil::strftime(timeutil::now_local(), "%Y%m%d_%H%M%S");
  http::Response reply(std::move(body), 200, "text/plain; charset=utf-8");
  // The name and the filter are the request's own text: only what is safe in a file name stays.
  reply.headers.set("Content-Disposition",
                    "attachment;filename=" +
                        text::secure_filename(s.name + "_log_" + s.filter + "_" + stamp + ".txt"));
  return reply;
}

http::Response admin_diag_ui2(http::Request& request) {
  return http::Response(
      diag_dashboard_page(csrf_token(request), panel_title_of(*core::settings_snapshot())), 200,
      "text/html; charset=utf-8");
}

}  // namespace tarvo::web
