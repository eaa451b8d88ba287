#include "web/upkeep/cluster_migration_routes.hpp"

#include "maintenance/cluster_migration/migration_task.hpp"

namespace tarvo::web {

http::Response start_migration_v2(http::Request&, db::Database& db, httpclient::Client& agents) {
  if (!cluster_migration::start_cluster_migration(db, agents)) {
    return http::Response::json({{"success", false}, {"message", "Migration is already running."}});
  }
  return http::Response::json({{"success", true}, {"message", "Migration started in background."}});
}

http::Response get_migration_status(http::Request&) {
  return http::Response::json(cluster_migration::migration_status_json());
}

}  // namespace tarvo::web
