#include "app/startup.hpp"

#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <functional>
#include <memory>
#include <string_view>
#include <thread>

#include "app/backup_scheduler.hpp"
#include "app/db_check.hpp"
#include "app/db_engine.hpp"
#include "app/free_memory.hpp"
#include "app/install_settings.hpp"
#include "app/job_queue.hpp"
#include "app/job_table.hpp"
#include "app/logging_setup.hpp"
#include "app/node_traffic_cleanup.hpp"
#include "app/router_work.hpp"
#include "app/scheduler.hpp"
#include "app/web_app.hpp"
#include "backup/daily_backup.hpp"
#include "backup/manual_backup.hpp"
#include "backup/restore/run_record.hpp"
#include "backup/restore/staging.hpp"
#include "backup/telegram_delivery.hpp"
#include "backup/work_dir.hpp"
#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/legacy_routes_cleanup.hpp"
#include "core/schema_upkeep.hpp"
#include "core/secret_key.hpp"
#include "core/session_end_hook.hpp"
#include "core/settings.hpp"
#include "core/settings_upkeep.hpp"
#include "core/traffic_state.hpp"
#include "http/spool.hpp"
#include "http/tls.hpp"
#include "http/tls_start.hpp"
#include "maintenance/cluster_migration/installer_source.hpp"
#include "maintenance/db_migration/launcher.hpp"
#include "maintenance/db_migration/run.hpp"
#include "maintenance/open_file_limits.hpp"
#include "maintenance/self_update/update_server.hpp"
#include "nodes/agent_channel.hpp"
#include "nodes/agent_secrets.hpp"
#include "nodes/kept_changes.hpp"
#include "nodes/status_check.hpp"
#include "nodes/unsigned_upgrade.hpp"
#include "protocols/l2tp_cisco/ocserv_hook.hpp"
#include "protocols/openvpn/agent_download.hpp"
#include "protocols/openvpn/agent_upkeep.hpp"
#include "protocols/openvpn/disconnect_hook.hpp"
#include "protocols/openvpn/filename_format_setting.hpp"
#include "protocols/openvpn/instance_resync.hpp"
#include "protocols/openvpn/mgmt_pinning.hpp"
#include "protocols/openvpn/profile_repair.hpp"
#include "protocols/singbox/config.hpp"
#include "protocols/singbox/node_tracking.hpp"
#include "protocols/wireguard/bootstrap.hpp"
#include "protocols/wireguard/instances/sync_worker.hpp"
#include "protocols/wireguard/wg1/sync_worker.hpp"
#include "router/bootstrap.hpp"
#include "router/config_apply.hpp"
#include "router/dns_ir_watch.hpp"
#include "router/geo_files.hpp"
#include "router/node_ping.hpp"
#include "router/relays/watchdog.hpp"
#include "router/sources.hpp"
#include "router/traffic/worker.hpp"
#include "ssl/acme_setup.hpp"
#include "users/away_nodes.hpp"
#include "users/cleanup.hpp"
#include "users/crl_push.hpp"
#include "users/disable_retry.hpp"
#include "users/edit/user_edit.hpp"
#include "users/enable.hpp"
#include "users/expiry_sweeps.hpp"
#include "users/interrupted_creations.hpp"
#include "users/protocol_revocation.hpp"
#include "users/sub_admins/quota.hpp"
#include "users/token/known_clients.hpp"
#include "users/traffic/stop_reading.hpp"
#include "users/traffic/tick.hpp"

namespace tarvo::app {
namespace {

sigset_t stop_signals() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  return set;
}

// The database steps of the schema upkeep, by name, so that the start-up list can place the
// other steps between them.
std::function<void()> schema_step(db::Database& db, std::string_view name) {
  for (const core::SchemaStep& step : core::schema_steps()) {
    if (name == step.name) return [&db, &step] { step.run(db); };
  }
  throw std::logic_error("no schema step named " + std::string(name));
}

// A start-up step that saves settings. A save refused over a damaged settings file (the store
// logs the refusal) skips that step: the file stays for the operator to repair and the panel
// serves on the defaults.
StartupStep saving_settings(const char* name, std::function<void()> run) {
  return {name, [name, run = std::move(run)] {
            try {
              run();
            } catch (const core::SettingsError& e) {
              log::console(std::string("⚠️ ") + name +
                           " skipped, the settings were not saved: " + e.what());
            }
          }};
}

// What the load makes once per process, in its order.
struct Loaded {
  InstallSettings install;
  web::MainAdminCredentials admin;
  std::unique_ptr<db::Database> db;
  // NODE_SESSION, for the node transport.
  std::unique_ptr<httpclient::Client> node_session;
  // The node agent check: waits 10 s on a thread of its own; stopped with the process.
  std::unique_ptr<openvpn::AgentCheck> agent_check;
};

Loaded load() {
  Loaded out;
  timeutil::set_process_timezone();
  clear_stale_temp_files();
  out.install = load_install_settings();
  // Where downloads from outside addresses look besides the system's CA store, and the node
  // agent's published copy.
  httpclient::set_extra_ca_file(out.install.extra_ca_file);
  openvpn::set_agent_download_source(
      {out.install.status_script_url, out.install.status_script_sha256});
  ssl::set_acme_installer_source(
      {out.install.acme_installer_url, out.install.acme_installer_sha256});
  router::set_router_sources(out.install.router);
  // The update check and the protocol installers of the cluster migration.
  self_update::set_update_server_url(out.install.update_server_url);
  cluster_migration::set_installer_sources(
      {out.install.installer_scripts_base_url, out.install.installer_sha256});
  if (!out.install.singbox_clash_api_base.empty())
    singbox::set_singbox_clash_api_base(out.install.singbox_clash_api_base);
  // Every router apply from here on builds, checks, saves and reloads the real configuration.
  router::install_routing_config_apply();
  core::get_secure_secret_key();
  print_engine_notice();
  files::ensure_own_dir(core::PERSISTENT_DATA_PATH, 0700);
  log::console(std::string("✅ All persistent data will be stored in: ") +
               core::PERSISTENT_DATA_PATH);
  db::Options options = choose_database(out.install);
  // A damaged SQLite file ends the start before anything opens it for writing.
  if (options.engine == db::Engine::sqlite) refuse_damaged_sqlite(SQLITE_DB_PATH);
  out.db = std::make_unique<db::Database>(options);
  out.node_session = std::make_unique<httpclient::Client>(
      httpclient::Client::Options{.max_idle_handles = nodes::NODE_SESSION_KEPT_CONNECTIONS});
  // Every batch sent to a node agent passes the sing-box delivery tracking.
  singbox::install_singbox_node_tracking_hooks();
  // What a node did not take is kept for it across restarts.
  nodes::keep_changes_on_disk();
  // A node found answering again gets the revocation list and the users it missed while it
  // was away; one set up before signing gets a secret (the first check of every node at start
  // runs this too).
  nodes::set_node_answering_hook(
      [db = out.db.get(), client = out.node_session.get()](int64_t node_id) {
        users::push_revocation_list_if_behind(*db, node_id);
        users::catch_up_node_if_away(*db, *client, node_id);
        nodes::upgrade_unsigned_agent_when_due(*db, node_id);
      });
  // Every request to a node's agent is signed with that node's secret.
  nodes::install_agent_signing(*out.db);
  // Every step that ends VPN sessions has their counters read first.
  traffic::install_session_end_reader(*out.db, *out.node_session);
  setup_panel_logging();
  setup_diag_logging();
  out.admin = web::main_admin_credentials(out.install.admin_password);
  files::ensure_own_dir(OVPN_FILES_DIR, 0700);
  // Large request bodies and uploads are kept here; a folder that exists keeps its mode.
  files::ensure_dir(http::SPOOL_DIR, 0700);
  // Created only when nothing is at that path.
  if (::access(paths::real(http::tls::kSslDir).c_str(), F_OK) != 0) {
    files::ensure_dir(http::tls::kSslDir);
  }
  core::_migrate_legacy_panel_logo(program_dir() + "/static");
  out.agent_check = std::make_unique<openvpn::AgentCheck>();
  out.agent_check->start();
  return out;
}

// The set-up of every start, in its order. Steps of subsystems that are not part of this build
// yet are not in the list.
std::vector<StartupStep> setup_steps(db::Database& db, std::string& secret_key,
                                     const std::function<void()>& spawn_wg_sync_workers) {
  auto schema = [&db](const char* name) { return StartupStep{name, schema_step(db, name)}; };
  std::vector<StartupStep> steps = {
      {"ensure_file_permissions", core::ensure_file_permissions},
      schema("ensure_postgres_max_connections"),
      schema("create_all"),
      schema("apply_critical_postgres_fixes"),
      {"spawn_wg_sync_workers", spawn_wg_sync_workers},
      {"_legacy_iran_routes_cleanup",
       [] {
         exec::start_detached("legacy_iran_routes_cleanup", core::legacy_iran_routes_cleanup);
       }},
      {"auto_fix_linux_ulimit", [] { maintenance::auto_fix_linux_ulimit(); }},
      schema("init_logs_table"),
  };
  for (const char* name :
       {"ensure_traffic_columns_are_bigint", "ensure_decimal_limit_columns_are_numeric",
        "ensure_node_communication_method_column_exists", "ensure_node_display_order_column_exists",
        "ensure_user_token_salt_column_exists", "ensure_ssl_domain_table_exists",
        "ensure_ssl_domain_status_columns_exist", "ensure_allowed_ips_large_capacity",
        "ensure_subadmin_table_columns_exist", "ensure_user_l2tp_columns_exist",
        "ensure_cisco_columns_exist", "ensure_wg1_columns_exist",
        "ensure_port_protocol_table_exists", "ensure_tunnel_profile_columns_exist",
        "ensure_tunnel_profile_visible_column_exists", "ensure_user_disable_reason_column_exists",
        "ensure_debug_snapshot_table_exists", "ensure_user_logs_table_exists",
        "ensure_ticket_tables_exists"}) {
    steps.push_back(schema(name));
  }
  steps.push_back(
      {"get_secure_secret_key", [&secret_key] { secret_key = core::get_secure_secret_key(); }});
  steps.push_back(saving_settings("ensure_backup_settings", core::ensure_backup_settings));
  steps.push_back(schema("ensure_user_openvpn_column_exists"));
  steps.push_back(schema("fix_postgres_node_status_length"));
  steps.push_back(
      {"secure_server_conf_management_port", openvpn::secure_server_conf_management_port});
  steps.push_back({"ensure_filename_format_exists", openvpn::ensure_filename_format_exists});
  for (const char* name :
       {"ensure_port_display_name_column_exists", "ensure_node_openvpn_display_name_column_exists",
        "ensure_node_wg1_display_name_column_exists", "ensure_node_agent_secret_column_exists",
        "ensure_subadmin_protocol_columns_exist", "ensure_wireguard_instance_table_exists",
        "ensure_singbox_inbound_table_exists", "ensure_sub_admin_daily_usage_table_exists",
        "ensure_user_hwid_table_exists", "ensure_user_performance_indexes",
        "ensure_table_fill_factors", "ensure_subadmin_calendar_system_column_exists"}) {
    steps.push_back(schema(name));
  }
  return steps;
}

// PANEL_MAX_CONNECTIONS, else 4096; never more than three quarters of the open-file limit, so
// that files, pipes and node connections keep descriptors of their own.
std::size_t panel_max_connections() {
  std::size_t cap = 4096;
  if (const char* text = std::getenv("PANEL_MAX_CONNECTIONS")) {
    auto number = pytext::to_int(text);
    if (number && *number > 0) {
      cap = static_cast<std::size_t>(*number);
    } else {
      log::console(std::string("⚠️ PANEL_MAX_CONNECTIONS is not a positive number: ") +
                   log::shown(text));
    }
  }
  rlimit files{};
  if (::getrlimit(RLIMIT_NOFILE, &files) == 0 && files.rlim_cur != RLIM_INFINITY) {
    cap = std::min<std::size_t>(cap, std::max<rlim_t>(16, files.rlim_cur / 4 * 3));
  }
  return cap;
}

// Work that requests start and nobody awaits (re-enables, re-provisionings, clean-ups of deleted
// users, disables) runs on threads of its own that hold the database, the node session and the
// module constants. The process gives it a few seconds to end, then leaves without running any
// destructor, so a thread still at work never meets a torn-down service; what such a thread
// leaves half done is what a crash would leave, and every store is written atomically for that.
[[noreturn]] void leave_after_background_work() {
  constexpr auto grace = std::chrono::seconds(5);
  auto busy = [] {
    return users::enable_network_tasks_in_flight() + users::edit_reprovisions_in_flight() +
           users::user_cleanups_in_flight() + users::sweep_disables_in_flight() +
           users::retry_runs_in_flight() + users::sub_admin_quota_runs_in_flight() +
           users::protocol_revocation_syncs_in_flight() + users::crl_catch_up_pushes_in_flight() +
           users::node_catch_ups_in_flight() + nodes::agent_upgrades_in_flight() +
           backup::manual_backups_in_flight();
  };
  auto until = std::chrono::steady_clock::now() + grace;
  while (busy() > 0 && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  if (int left = busy(); left > 0)
    log::warning("tarvocore stopping with {} background tasks running", left);
  std::fflush(nullptr);
  std::_Exit(0);
}

int run_migration_mode(const InstallSettings& install) {
  log::console("--- 🚀 Starting Database Migration Mode ---");
  try {
    maintenance::execute_database_migration(
        {maintenance::DB_MIGRATE_USER, install.db_migrate_pass, maintenance::DB_MIGRATE_NAME});
  } catch (const std::exception& e) {
    log::console(std::string("❌ Migration Fatal Error: ") + e.what());
    return 1;
  }
  log::console("--- ✅ Migration Finished Successfully ---");
  return 0;
}

}  // namespace

void clear_stale_temp_files() {
  for (const char* folder : TEMP_FILE_FOLDERS) {
    try {
      for (const std::string& name : files::remove_stale_temp_files(folder)) {
        log::console(std::string("🧹 Removed a stale temporary file: ") +
                     log::shown(std::string(folder) + "/" + name));
      }
    } catch (const std::exception& e) {
      log::console(std::string("⚠️ Stale temporary files not cleared: ") + e.what());
    }
  }
}

void clear_backup_leftovers() {
  try {
    for (const std::string& path : backup::clear_backup_leftovers()) {
      log::console("🧹 Removed what a stopped backup or restore left: " + log::shown(path));
    }
  } catch (const std::exception& e) {
    log::console(std::string("⚠️ Backup leftovers not cleared: ") + e.what());
  }
}

bool is_migration_mode(int argc, char** argv) {
  if (argc < 2) return false;
  for (int i = 0; i < argc; ++i) {
    if (std::strcmp(argv[i], "migrate") == 0) return true;
  }
  return false;
}

int run_panel_process(int argc, char** argv) {
  // Signals are blocked before any thread exists, so every later thread inherits the mask and
  // only the main thread takes them.
  sigset_t signals = stop_signals();
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);

  Loaded loaded = load();
  if (is_migration_mode(argc, argv)) return run_migration_mode(loaded.install);
  db::Database& db = *loaded.db;
  // Not in the migration mode: that child runs beside a serving panel, whose runs use the folder.
  clear_backup_leftovers();
  // A restore that the last end of the panel cut is told by the restore's status.
  backup::tell_cut_restore();
  // The staging databases and roles that earlier versions made on the server go now (a restore
  // stages in its work folder now).
  if (db.options().engine == db::Engine::postgres) backup::cleanup_stale_staging();

  // Phase 2: the set-up of every start. The two WireGuard sync workers run for the life of the
  // process (each first sleeps 45 s) and are stopped when it ends.
  wireguard::Wg1SyncWorker wg1_sync_worker;
  wireguard::WgInstanceSyncWorker wg_instance_sync_worker(db, *loaded.node_session);
  auto spawn_wg_sync_workers = [&] {
    wg1_sync_worker.start();
    wg_instance_sync_worker.start();
  };
  std::string secret_key;
  for (const StartupStep& step : setup_steps(db, secret_key, spawn_wg_sync_workers)) step.run();

  // Phase 3: state loads and one-shot repairs.
  core::load_traffic_state();
  core::load_node_traffic_state();
  log::console("✅ Traffic states loaded.");
  // The clients that presented their token rightly, from before the restart; saved as they
  // change, and when the process stops.
  users::KnownTokenClientsKeeper known_token_clients;
  cleanup_orphaned_node_traffic(db);
  openvpn::batch_fix_existing_ovpn_files();
  // The daemons' disconnect hooks and the lines that name them, for a server set up before.
  core::put_session_end_hooks();
  openvpn::add_session_end_hook_to_servers();
  l2tp_cisco::add_session_end_hook_to_ocserv();
  // What creations that the last process did not live to finish left behind, before any new
  // creation can begin.
  users::undo_interrupted_creations(db);

  // Phase 4: the wg1 bootstrap, once, 30 s from now (cancelled when the process stops first).
  std::unique_ptr<exec::Timer> wg1_bootstrap;
  try {
    wg1_bootstrap = std::make_unique<exec::Timer>(
        std::chrono::milliseconds(static_cast<int64_t>(wireguard::WG1_BOOTSTRAP_DELAY * 1000)),
        [&db] { wireguard::wg1_bootstrap_async(db); });
    log::console("✅ WG1 bootstrap scheduled (async).");
  } catch (const std::exception& e) {
    log::console(std::string("⚠️ WG1 bootstrap scheduling failed: ") + e.what());
  }

  // Phase 5: the router's background work (app/router_work.hpp), for the life of the process.
  RouterWork router_work(db, secret_key);
  try {
    router_work.start();
    log::console("✅ Routing bootstrap scheduled (async).");
  } catch (const std::exception& e) {
    log::console(std::string("⚠️ Routing bootstrap scheduling failed: ") + e.what());
  }

  // The pages, the API and the live channel; made before the jobs, which send live events, and
  // gone after them.
  // The job queue is made first so the routes can queue work; its workers start in phase 6.
  JobQueue job_queue;
  // The connection caps of the server, which the live channel's places follow. A reverse proxy
  // on this host brings every client from one of the uncapped addresses.
  const http::socketio::ConnectionCaps connection_caps{
      .max_connections = panel_max_connections(), .uncapped = [](const std::string& address) {
        return address == "127.0.0.1" || address == "::1";
      }};
  WebApp web(db, {secret_key,
                  program_dir(),
                  loaded.admin,
                  loaded.node_session.get(),
                  loaded.install.server_ip_probe_address,
                  &job_queue,
                  {loaded.install.update_server_url, loaded.install.openvpn_installer_sha256},
                  /*diagnostics_loop=*/true,
                  web::forwarding_header_from_env(),
                  {},
                  connection_caps});

  // Phase 6: the job-queue workers.
  log::console("--- Starting " + std::to_string(NUM_WORKERS) +
               " Job Queue Workers (OS Threads) ---");
  job_queue.start(NUM_WORKERS);
  // The direct traffic loop beside the queued tick job; the tick's lock file lets one run at a
  // time. It stops with the process, after the tick it may be running.
  // The database migration pauses it (counted) while its child copies the SQLite file.
  StopFlag traffic_loop_stop;
  std::atomic<int> traffic_loop_pauses{0};
  std::jthread traffic_loop([&] {
    run_direct_loop(
        "update_traffic_and_status",
        [&] {
          if (traffic_loop_pauses.load() == 0)
            traffic::update_traffic_and_status(db, *loaded.node_session);
        },
        traffic_tick_seconds(), traffic_loop_stop);
  });
  struct StopOnExit {
    StopFlag& flag;
    ~StopOnExit() { flag.request(); }
  } stop_traffic_loop{traffic_loop_stop};

  // Phase 7: the periodic jobs.
  exec::ThreadPool job_threads(SCHEDULER_THREADS);
  Scheduler scheduler(job_threads);
  register_periodic_jobs(scheduler, job_queue,
                         periodic_jobs(db, *loaded.node_session, &web.channel()));
  // The backup and restore tasks pause it; the daily backup is its one daily job. An error of
  // the registration ends the start-up.
  BackupScheduler backup_scheduler(scheduler);
  backup::set_job_scheduler(&backup_scheduler);
  backup::set_merge_url_probe_address(loaded.install.server_ip_probe_address);
  backup::schedule_daily_auto_backup_job(&db);
  // The move to PostgreSQL: its child is the program itself; the scheduler and the direct
  // traffic loop rest while it copies, and come back when it fails.
  maintenance::configure_db_migration_launcher(
      {.runs_on_postgres = [&db] { return db.is_postgres(); },
       .pause_background =
           [&] {
             scheduler.pause();
             ++traffic_loop_pauses;
           },
       .resume_background =
           [&] {
             --traffic_loop_pauses;
             scheduler.resume();
           }});
  try {
    scheduler.start();
    log::console("--- ✅ Scheduler Started Successfully ---");
  } catch (const std::exception& e) {
    log::console(std::string("❌ Error starting scheduler: ") + e.what());
  }

  // Every node checked once now rather than a minute from now, so that the node list tells each
  // node's status and why from the start (after a restore, the rows hold what the backup held).
  static std::atomic<int> first_node_checks{0};
  try {
    exec::run_detached(first_node_checks, [&db] {
      try {
        nodes::check_nodes_health(db);
      } catch (const std::exception& e) {
        log::error("The first check of the nodes failed: {}", e.what());
      }
    });
  } catch (const std::exception& e) {
    log::error("The first check of the nodes was not started: {}", e.what());
  }

  // Phase 8: after a backup restore, the extra OpenVPN instances of every server are re-created
  // once, 10 s from now (cancelled when the process stops first).
  std::unique_ptr<exec::Timer> restore_resync =
      openvpn::queue_restore_resync(db, *loaded.node_session, RESTORE_MARKER);

  // Phase 9: serving, until a stop signal.
  http::ServerOptions server_options;
  if (const char* address = std::getenv("PANEL_BIND_ADDRESS")) server_options.address = address;
  server_options.max_connections = connection_caps.max_connections;
  server_options.max_connections_per_address = connection_caps.per_address;
  server_options.uncapped = connection_caps.uncapped;
  server_options.past_share = [&web](const http::Request& request) {
    return web.channel().past_share(request);
  };
  server_options.io_threads = 0;  // one socket thread per processor
  server_options.admit = [&web](http::Request& request) { return web.admit(request); };
  server_options.try_inline = [&web](http::Request& request) { return web.handle_inline(request); };
  // Trimmed again once the database's idle connections are closed too.
  FreeMemoryKeeper free_memory(std::chrono::milliseconds(
      static_cast<long long>((db.options().sqlite_idle_close + 1.5) * 1000)));
  server_options.at_rest = [&free_memory] { free_memory.at_rest(); };
  std::unique_ptr<http::Server> server = http::tls::start_panel_server(
      [&web](http::Request& request) { return web.handle(request); }, server_options);
  // The server could not start; the reason is printed already.
  if (!server) return 1;
  log::info("tarvocore started");
  int sig = 0;
  sigwait(&signals, &sig);
  log::info("tarvocore stopping on signal {}", sig);
  web.stop();
  server->stop();
  scheduler.shutdown();
  backup::set_job_scheduler(nullptr);
  job_queue.stop();
  router_work.stop_traffic_monitor();
  known_token_clients.stop();
  leave_after_background_work();
}

}  // namespace tarvo::app
