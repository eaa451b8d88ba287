#include "app/job_table.hpp"

#include <cmath>
#include <cstdlib>
#include <optional>

#include "backup/progress_records.hpp"
#include "backup/telegram_backup.hpp"
#include "backup/telegram_settings.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "db/row_changes_pg.hpp"
#include "maintenance/log_cleanup.hpp"
#include "maintenance/saved_firewall_rules.hpp"
#include "maintenance/system_stats_history.hpp"
#include "nodes/status_check.hpp"
#include "protocols/l2tp_cisco/local_credential_reconcile.hpp"
#include "protocols/singbox/reconcile.hpp"
#include "protocols/wireguard/peer_reconcile.hpp"
#include "router/geo_files.hpp"
#include "router/range_upkeep.hpp"
#include "users/auto_sync.hpp"
#include "users/disable_retry.hpp"
#include "users/node_user_reconcile.hpp"
#include "users/reenable_jobs.hpp"
#include "users/sub_admins/limits.hpp"
#include "users/sub_admins/quota.hpp"
#include "users/traffic/held_sweep.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::app {
namespace {

// The settings document as the job table reads it once; an unreadable one counts as empty, so
// the jobs take their defaults.
pyjson::Json stored_settings() {
  try {
    return core::load_settings();
  } catch (const std::exception& e) {
    log::warning("The periodic jobs take their defaults: the settings cannot be read: {}",
                 e.what());
    return pyjson::Json::object();
  }
}

// A period in seconds from the environment variable `name`: its number when it is one of at
// least 1, else `fallback`, with a warning on the console when a set value was refused.
double period_from_environment(const char* name, double fallback) {
  const char* text = std::getenv(name);
  if (!text) return fallback;
  std::optional<double> seconds = pytext::to_float(text);
  if (!seconds || !std::isfinite(*seconds) || *seconds < 1) {
    log::console(std::string("⚠️ ") + name +
                 " is not a number of at least 1: " + log::shown(text));
    return fallback;
  }
  return *seconds;
}

}  // namespace

double telegram_interval_hours(const pyjson::Json& settings) {
  constexpr double kDefault = 6;
  auto telegram = settings.is_object() ? settings.find("telegram") : settings.end();
  if (telegram == settings.end() || !telegram->is_object()) return kDefault;
  auto value = telegram->find("interval_hours");
  if (value == telegram->end() || value->is_null()) return kDefault;
  std::optional<double> hours;
  if (value->is_number()) hours = value->get<double>();
  if (value->is_string()) hours = pytext::to_float(value->get<std::string>());
  if (!hours || !std::isfinite(*hours) || *hours <= 0) {
    log::warning("Invalid Telegram backup interval {} in settings; using {} hours", value->dump(),
                 kDefault);
    return kDefault;
  }
  return *hours;
}

double traffic_tick_seconds() {
  return period_from_environment("PANEL_TRAFFIC_TICK_SECONDS", traffic::TICK_INTERVAL);
}

double held_sweep_seconds() {
  return period_from_environment("PANEL_HELD_SWEEP_SECONDS", traffic::HELD_SWEEP_INTERVAL_SECONDS);
}

std::vector<PeriodicJob> periodic_jobs(db::Database& db, httpclient::Client& node_session,
                                       http::socketio::Server* live) {
  // In the table's order. Reconciliation, backups and statistics join this list, in their
  // places, with the subsystems that run them.
  return {
      {"update_traffic_and_status",
       [&db, &node_session] { traffic::update_traffic_and_status(db, node_session); },
       {traffic_tick_seconds(), traffic::TICK_JITTER},
       "update_traffic_and_status"},
      {traffic::HELD_SWEEP_JOB_ID,
       [&db, &node_session] { traffic::take_held_users_off(db, node_session); },
       {held_sweep_seconds(), traffic::HELD_SWEEP_JITTER_SECONDS},
       traffic::HELD_SWEEP_JOB_ID},
      {maintenance::CLEANUP_OLD_LOGS_JOB_ID,
       [] { maintenance::cleanup_old_logs_task(); },
       {maintenance::CLEANUP_OLD_LOGS_INTERVAL, 0},
       maintenance::CLEANUP_OLD_LOGS_JOB_KEY},
      {"check_nodes_health",
       [&db] { nodes::check_nodes_health(db); },
       {60, 5},
       "check_nodes_health"},
      {"enforce_sub_admin_limits",
       [&db, &node_session, live] { users::enforce_sub_admin_limits(db, node_session, live); },
       {60, 10},
       "enforce_sub_admin_limits"},
      {"reenable_users",
       [&db, &node_session, live] { users::reenable_users(db, node_session, live); },
       {120, 15},
       "reenable_users"},
      {"retry_disabled_users",
       [&db, &node_session] { users::check_and_retry_disabled_users(db, node_session); },
       {180, 20},
       "check_and_retry_disabled_users"},
      {"enforce_sub_admin_quota",
       [&db, &node_session] { users::enforce_sub_admin_quota(db, node_session); },
       {300, 30},
       "enforce_sub_admin_quota"},
      {users::NODE_USER_RECONCILE_JOB_ID,
       [&db, &node_session] { users::reconcile_node_users(db, node_session); },
       {users::NODE_USER_RECONCILE_INTERVAL_SECONDS, users::NODE_USER_RECONCILE_JITTER_SECONDS},
       "reconcile_node_users"},
      {"reconcile_local_credentials",
       [&db] { l2tp_cisco::reconcile_local_credentials(db); },
       {600, 45},
       "reconcile_local_credentials"},
      {"normalize_saved_iptables_rules",
       [] { maintenance::normalize_saved_iptables_rules(); },
       {1800, 120},
       "normalize_saved_iptables_rules"},
      {wireguard::WG_RECONCILE_JOB_ID,
       [&db, &node_session] { wireguard::reconcile_wireguard_peers(db, node_session); },
       {wireguard::WG_RECONCILE_INTERVAL_SECONDS, wireguard::WG_RECONCILE_JITTER_SECONDS},
       wireguard::WG_RECONCILE_JOB_ID},
      {router::ROUTING_RECONCILE_RANGES_JOB_ID,
       [&db] { router::routing_reconcile_ranges_job(db); },
       {router::ROUTING_RECONCILE_RANGES_INTERVAL, router::ROUTING_RECONCILE_RANGES_JITTER},
       router::ROUTING_RECONCILE_RANGES_JOB_KEY},
      {"reconcile_singbox_peers",
       [&db, &node_session] { singbox::reconcile_singbox_peers(db, node_session); },
       {600, 100},
       "reconcile_singbox_peers"},
      {router::ROUTING_REFRESH_GEO_FILES_JOB_ID,
       [&db] { router::routing_refresh_geo_files_job(db); },
       {router::ROUTING_REFRESH_GEO_FILES_INTERVAL, router::ROUTING_REFRESH_GEO_FILES_JITTER},
       router::ROUTING_REFRESH_GEO_FILES_JOB_KEY},
      {backup::TELEGRAM_BACKUP_JOB_ID,
       [&db] { backup::scheduled_backup_to_telegram(&db); },
       {telegram_interval_hours(stored_settings()) * 3600, backup::TELEGRAM_BACKUP_JITTER}},
      {"auto_sync_job",
       [&db, &node_session] { users::auto_sync_missing_users_task(db, node_session); },
       {600, 0}},
      {"unban_users_job",
       [&db, &node_session, live] {
         users::check_and_unban_penalized_users(db, node_session, live);
       },
       {60, 0}},
      {maintenance::SYSTEM_STATS_HISTORY_JOB_ID,
       [] { maintenance::collect_system_stats_history(); },
       {maintenance::SYSTEM_STATS_HISTORY_INTERVAL, 0}},
      {backup::PENDING_RESTORE_EXPIRY_JOB_ID,
       [] { backup::expire_pending_restores(); },
       {backup::PENDING_RESTORE_EXPIRY_INTERVAL, 0}},
      {db::ROW_FEED_PRUNE_JOB_ID,
       [&db] { db::prune_row_feeds(db); },
       {db::PgRowFeed::PRUNE_EVERY, 0}},
  };
}

void register_periodic_jobs(Scheduler& scheduler, JobQueue& queue,
                            const std::vector<PeriodicJob>& jobs) {
  for (const PeriodicJob& job : jobs) {
    std::function<void()> run = job.run;
    if (!job.queue_key.empty()) {
      run = [&queue, key = job.queue_key, body = job.run] { queue.submit(key, body); };
    }
    scheduler.add_job(job.id, std::move(run), job.every, /*replace_existing=*/true);
  }
}

void run_each_job_once(const std::vector<PeriodicJob>& jobs) {
  for (const PeriodicJob& job : jobs) run_job_guarded(job.id, job.run);
}

}  // namespace tarvo::app
