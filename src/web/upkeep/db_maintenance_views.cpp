#include "web/upkeep/db_maintenance_views.hpp"

#include "maintenance/db_cleanup.hpp"
#include "maintenance/db_migration/launcher.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::web {

http::Response trigger_db_migration(http::Request&) {
  maintenance::StartReply reply = maintenance::db_migration_launcher().start();
  pyjson::Json body = pyjson::Json::object();
  body["success"] = reply.success;
  body["message"] = reply.message;
  return http::Response::json(body);
}

http::Response get_db_migration_status(http::Request&) {
  return http::Response::json(maintenance::db_migration_launcher().status().to_json());
}

http::Response api_cleanup_db(http::Request& request, db::Database& db) {
  const std::string* query_mode = request.args().get("mode");
  pyjson::Json mode = query_mode ? *query_mode : std::string("dry_run");
  if (request.is_json()) {
    const pyjson::Json& body = object_or_refuse(request.json());
    if (body.contains("mode")) mode = body["mode"];
  }
  const bool is_dry_run = !(request.method == "POST" && mode == "commit");
  maintenance::CleanupResult result = maintenance::perform_database_cleanup(db, is_dry_run);
  pyjson::Json out = pyjson::Json::object();
  out["success"] = result.success;
  out["mode"] = is_dry_run ? "Simulation" : "Real Execution";
  out["logs"] = result.logs;
  out["garbage_count"] = result.garbage_count;
  return http::Response::json(out);
}

http::Response fix_db_now(http::Request&, db::Database& db) {
  return http::Response(maintenance::fix_tunnel_profile_columns(db));
}

}  // namespace tarvo::web
