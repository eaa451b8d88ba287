#include "backup/restore/panel_steps.hpp"

#include <atomic>

#include "backup/pre_restore_snapshot.hpp"
#include "backup/restore/merge.hpp"
#include "backup/restore/read_traffic.hpp"
#include "backup/restore/usage_repair.hpp"
#include "base/exec.hpp"
#include "base/log.hpp"
#include "core/model/users.hpp"
#include "core/panel_restart.hpp"
#include "protocols/l2tp_cisco/local_credential_reconcile.hpp"
#include "protocols/wireguard/peer_reconcile.hpp"
#include "users/node_user_reconcile.hpp"
#include "users/restored_certificates.hpp"

namespace tarvo::backup {

RestoreWorkerSteps panel_restore_steps(db::Database& db, httpclient::Client& node_session,
                                       StagingSteps staging, RestoreDatabaseMerge merge_database) {
  RestoreWorkerSteps steps;
  steps.count_users = [&db] {
    db::UnitOfWork uow(db);
    return core::users().count(uow);
  };
  steps.snapshot = [&db] { return create_pre_restore_snapshot(&db); };
  steps.staging = std::move(staging);
  steps.read_traffic = [&db, &node_session] {
    return read_traffic_before_restore(db, node_session);
  };
  steps.keep_read_traffic = [&db](const TrafficReading& reading) {
    keep_read_traffic(db, reading);
  };
  steps.merge_files = [](const std::string& extract_dir, bool full_overwrite,
                         const LiveDatabaseSettings& live) {
    return merge_restore_files(extract_dir, full_overwrite, live).to_json();
  };
  steps.merge_database = std::move(merge_database);
  steps.rebuild_daily_usage = [&db] { return rebuild_daily_usage_after_restore(db); };
  steps.repair_openvpn_certificates = [&db] { users::reissue_unaccepted_certificates(db); };
  steps.reconcile_node_users = [&db, &node_session] {
    users::reconcile_node_users(db, node_session);
  };
  steps.reconcile_wireguard_peers = [&db, &node_session] {
    wireguard::reconcile_wireguard_peers(db, node_session);
  };
  steps.reconcile_local_credentials = [&db] { l2tp_cisco::reconcile_local_credentials(db); };
  steps.delayed_restart = [] { core::delayed_restart(); };
  return steps;
}

RestoreDatabaseMerge panel_database_merge(db::Database& db) {
  return [&db](const std::string& extract_dir, const std::string& live_db_user,
               const std::string& live_db_pass, std::shared_ptr<PreparedStaging> prepared,
               bool replace_existing) {
    return merge_restore_database(db, extract_dir, live_db_user, live_db_pass, std::move(prepared),
                                  replace_existing, default_staging_steps());
  };
}

namespace {
std::atomic<int> restores_running{0};
}  // namespace

void start_panel_restore(db::Database& db, httpclient::Client& node_session,
                         const PendingRestore& pending, bool replace_existing) {
  exec::run_detached(restores_running, [&db, &node_session, pending, replace_existing] {
    try {
      run_restore_task(
          pending.archive_path, pending.temp_dir, replace_existing,
          panel_restore_steps(db, node_session, default_staging_steps(), panel_database_merge(db)));
    } catch (const std::exception& e) {
      log::write_exception(log::Level::error, "Restore worker failed", e);
    }
  });
}

}  // namespace tarvo::backup
