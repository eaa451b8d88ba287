#include "backup/restore/worker.hpp"

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <system_error>
#include <thread>

#include "backup/job_scheduler.hpp"
#include "backup/progress_records.hpp"
#include "backup/restore/extract.hpp"
#include "backup/restore/full_disk.hpp"
#include "backup/restore/run_record.hpp"
#include "backup/restore/staging/read.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "core/settings.hpp"
#include "db/error_text.hpp"
#include "db/write_gate.hpp"

namespace tarvo::backup {
namespace {

namespace fs = std::filesystem;

// An error that ends the run with exactly this text.
class RestoreAbort : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

proc::Options systemctl_options() {
  proc::Options options;
  options.timeout = RESTORE_SYSTEMCTL_TIMEOUT;
  return options;
}

// The step the run begins, in the run's record first (a status that shows it was written there),
// with what it does to the live data from now on.
void step(RestoreRunRecord& record, int progress, const char* text,
          std::optional<LiveDataState> live_data = std::nullopt) {
  record.step(progress, text, live_data);
  restore_status().set("progress", progress);
  restore_status().set("current_step", text);
}

std::optional<std::string> text_member(const pyjson::Json& settings, const char* key) {
  if (!settings.is_object() || !settings.contains(key) || settings[key].is_null()) return {};
  const pyjson::Json& value = settings[key];
  return value.is_string() ? value.get<std::string>() : value.dump();
}

// Fixed lines; the folders come in as arguments.
constexpr const char* kLoadFirewall = "iptables-restore < \"$1\"";
constexpr const char* kFixWireguardModes =
    "chmod 600 \"$1\"/*.conf \"$1\"/*.key 2>/dev/null || true";

// Whether the database merge wrote the backup's rows over matching live ones.
bool replaced_rows(const pyjson::Json& db_summary) {
  return db_summary.is_object() && db_summary.value("mode", pyjson::Json()) == "replace";
}

// The tables whose staged rows the database merge could not read, by its failure labels.
std::vector<std::string> unread_tables(const pyjson::Json& db_summary) {
  std::vector<std::string> tables;
  if (!db_summary.is_object()) return tables;
  auto failures = db_summary.find("staging_read_failures");
  if (failures == db_summary.end() || !failures->is_array()) return tables;
  for (const pyjson::Json& label : *failures) {
    const std::string text = label.is_string() ? label.get<std::string>() : label.dump();
    const std::string table = staged_table_of_label(text).value_or(text);
    if (std::find(tables.begin(), tables.end(), table) == tables.end()) tables.push_back(table);
  }
  return tables;
}

std::string unread_tables_message(const std::vector<std::string>& tables) {
  std::string listed;
  for (const std::string& table : tables) listed += (listed.empty() ? "" : ", ") + table;
  const bool one = tables.size() == 1;
  return std::string("Restore incomplete: the backup's ") + (one ? "table " : "tables ") + listed +
         " could not be read, so " + (one ? "its" : "their") +
         " rows were not restored (the panel log says why); everything else was restored.";
}

void guarded(const char* label, const std::function<void()>& job) {
  try {
    if (job) job();
  } catch (const std::exception& e) {
    log::error("Post-restore {} failed: {}", label, e.what());
  }
}

}  // namespace

void run_restore_task(const std::string& temp_backup_path, const std::string& temp_dir,
                      bool replace_existing, const RestoreWorkerSteps& steps) {
  std::shared_ptr<PreparedStaging> prepared_staging;
  bool services_stopped = false;
  std::optional<SchedulerPause> pause;
  // Replacing rows: the panel's own writes after the snapshot would be replaced too, and the
  // snapshot would not hold them. From the snapshot to the end only the restore writes.
  std::optional<db::WriteHold> hold;
  std::optional<db::WritePass> pass;
  // What this run is doing, for a start that follows a cut.
  RestoreRunRecord record;
  try {
    restore_status().update([](pyjson::Json& s) {
      s["running"] = true;
      s["progress"] = 0;
      s["current_step"] = "Starting...";
      s["completed"] = false;
      s["error"] = nullptr;
      s["summary"] = nullptr;
      s.erase("interrupted");
      s.erase("needed_bytes");
    });

    pyjson::Json settings = core::load_settings();
    LiveDatabaseSettings live{text_member(settings, "db_user"), text_member(settings, "db_pass"),
                              text_member(settings, "db_engine"), text_member(settings, "db_name")};
    const std::string live_user = live.user.value_or("");
    const std::string live_pass = live.pass.value_or("");

    bool is_fresh_target = false;
    try {
      is_fresh_target = steps.count_users() == 0;
    } catch (const std::exception& e) {
      log::error("Could not determine fresh-target status, defaulting to safe merge: {}", e.what());
    }

    pause.emplace();
    if (replace_existing) {
      hold.emplace(db::Step::restore);
      pass.emplace(*hold);
    }
    // Another step moves the data (the move to PostgreSQL): nothing may be written now.
    if (db::writes_refused()) throw RestoreAbort(db::writes_refused_message());

    // The backup is checked before the safety snapshot: a backup it refuses changes nothing, so
    // it leaves no snapshot behind either.
    step(record, 5, "Extracting backup archive...");
    const std::string extract_dir = (fs::path(temp_dir) / "extracted").string();
    extract_backup_archive(temp_backup_path, extract_dir);

    step(record, 12, "Checking the backup's database...");
    prepared_staging = steps.staging.prepare(extract_dir, live_user, live_pass);
    if (!prepared_staging) {
      throw RestoreAbort(
          "Restore aborted before changing anything: this backup file does not contain the panel "
          "database.");
    }

    step(record, 18, "Creating safety snapshot of current data...");
    try {
      record.snapshot(steps.snapshot());
    } catch (const std::exception& e) {
      log::write_exception(log::Level::error,
                           std::string("Pre-restore safety snapshot failed: ") + e.what(), e);
      if (disk_full_failure(e)) {
        throw RestoreAbort(
            "Aborted: the pre-restore safety snapshot could not be written because the disk is "
            "full, so the restore was not attempted. Free some space on the server and try again.");
      }
      throw RestoreAbort(
          std::string(
              "Aborted: pre-restore safety snapshot failed, so the restore was not attempted: ") +
          e.what());
    }

    // The units go into the record with the step, before any of them stops: a start that
    // follows a cut starts them again.
    const std::vector<std::string> units = restore_stopped_units();
    record.stopping_services(units);
    step(record, 26, "Stopping services...", LiveDataState::services_stopped);
    // What the sessions moved since the last tick is read before they end.
    TrafficReading read_traffic;
    if (steps.read_traffic) {
      try {
        read_traffic = steps.read_traffic();
      } catch (const std::exception& e) {
        log::error("The traffic reading before the restore failed: {}", e.what());
      }
    }
    std::vector<std::string> stop = {"systemctl", "stop"};
    stop.insert(stop.end(), units.begin(), units.end());
    services_stopped = true;
    proc::Result stopped = proc::run(stop, systemctl_options());
    if (!stopped.started) throw std::runtime_error(stopped.error);

    step(record, 32,
         is_fresh_target ? "No existing users found -- restoring a full, exact replica (new "
                           "server)..."
         : replace_existing
             ? "Existing users found -- replacing matching items with the backup..."
             : "Existing users found -- adding only what is missing (nothing already on this "
               "panel is changed)...",
         LiveDataState::files);
    pyjson::Json file_summary = steps.merge_files(extract_dir, is_fresh_target, live);

    step(record, 45,
         replace_existing && !is_fresh_target
             ? "Restoring database records (replacing matching items with the backup)..."
             : "Restoring database records (adding what is missing)...",
         LiveDataState::database);
    std::shared_ptr<PreparedStaging> handed = std::move(prepared_staging);
    prepared_staging = nullptr;
    pyjson::Json db_summary = steps.merge_database(extract_dir, live_user, live_pass,
                                                   std::move(handed), replace_existing);
    record.live_data(LiveDataState::restored);
    // Only a merge that replaced rows wrote over live counters; one that added what was missing
    // left every live user as it was, with the reading and whatever ticks counted since.
    if (!read_traffic.empty() && steps.keep_read_traffic && replaced_rows(db_summary)) {
      guarded("keep_read_traffic", [&] { steps.keep_read_traffic(read_traffic); });
    }

    step(record, 55, "Rebuilding daily usage statistics...");
    try {
      steps.rebuild_daily_usage();
      log::info("✅ Daily usage rebuilt after restore.");
    } catch (const std::exception& e) {
      log::error("Failed to rebuild daily usage after restore: {}", e.what());
    }

    step(record, 85, "Restarting services...");
    try {
      files::replace(RESTORE_MARKER, "sync_needed");  // in the place of whatever stands there
    } catch (const std::exception& e) {
      log::error("The marker {} was not written: {}", RESTORE_MARKER, e.what());
    }
    const std::string rules = paths::real("/etc/iptables/rules.v4");
    if (fs::exists(rules)) proc::run_script(kLoadFirewall, systemctl_options(), {rules});
    const std::string wireguard = paths::real("/etc/wireguard");
    if (fs::is_directory(wireguard)) {
      proc::run_script(kFixWireguardModes, systemctl_options(), {wireguard});
    }
    start_restore_services();
    record.services_started();

    step(record, 90, "Syncing restored users to nodes and WireGuard...");
    guarded("repair_openvpn_certificates", steps.repair_openvpn_certificates);
    guarded("reconcile_node_users", steps.reconcile_node_users);
    guarded("reconcile_wireguard_peers", steps.reconcile_wireguard_peers);
    guarded("reconcile_local_credentials", steps.reconcile_local_credentials);

    step(record, 95, "Reloading panel...");
    // Nothing that follows changes the data: the restart must not find the run under way.
    record.end();
    if (steps.delayed_restart) {
      exec::start_detached("restore_panel_restart",
                           [restart = steps.delayed_restart, delay = steps.restart_delay] {
                             std::this_thread::sleep_for(std::chrono::duration<double>(delay));
                             restart();
                           });
    }

    restore_status().set("summary", pyjson::Json{{"files", file_summary},
                                                 {"database", db_summary},
                                                 {"mode", is_fresh_target    ? "new_server"
                                                          : replace_existing ? "replace"
                                                                             : "existing_server"}});
    restore_status().set("progress", 100);
    const std::vector<std::string> unread = unread_tables(db_summary);
    if (!unread.empty()) {
      // The rows of those tables are not here: the run ends as a failure that names them.
      const std::string message = unread_tables_message(unread);
      log::error("Restore: {}", message);
      restore_status().set("current_step", "Restore finished without some of the backup's tables.");
      restore_status().set("error", message);
    } else {
      restore_status().set("current_step", "Restore completed successfully.");
      restore_status().set("completed", true);
    }
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error, std::string("Restore Critical Error: ") + e.what(), e);
    // A failed run says so by its error alone: `completed` stays false, so that no reader of the
    // record takes the end of a failed run for a restore that was carried out.
    if (const std::optional<DiskFullFailure> full = disk_full_failure(e)) {
      restore_status().set("error", full->message);
      if (full->needed) restore_status().set("needed_bytes", *full->needed);
    } else {
      restore_status().set("error", db::shown_error_text(e));
    }
    if (services_stopped) {
      try {
        start_restore_services();
      } catch (const std::exception&) {
      }
    }
  }

  if (steps.staging.dispose) steps.staging.dispose(prepared_staging);
  pass.reset();
  hold.reset();
  record.end();
  restore_status().set("running", false);
  pause.reset();
  std::error_code ec;
  fs::remove_all(temp_dir, ec);
}

}  // namespace tarvo::backup
