#pragma once
// The restore worker: one uploaded backup archive applied to the live server, from its
// extraction to the panel's restart, reported step by step in RESTORE_STATUS. Everything that can
// refuse a backup (extraction, staging, then the safety snapshot, taken only of a backup that
// passed) runs before the VPN services are stopped. Each step is kept in the run's record on disk
// (run_record.hpp) before the status shows it, so that a run cut by the panel's end is told after
// the next start; a failure that a full disk caused is told as one (full_disk.hpp).
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backup/restore/files.hpp"
#include "backup/restore/services.hpp"
#include "backup/restore/staging.hpp"
#include "base/pyjson.hpp"
#include "core/restore_marker.hpp"

namespace tarvo::backup {

using core::RESTORE_MARKER;

// A user's traffic as the reading before the services stop left it: what that reading added
// to the counters, and the counters it left.
struct ReadTraffic {
  int64_t download = 0;
  int64_t upload = 0;
  int64_t download_total = 0;
  int64_t upload_total = 0;
};
// By user name.
using TrafficReading = std::map<std::string, ReadTraffic>;

// What the worker calls of the rest of the panel.
struct RestoreWorkerSteps {
  // The number of User rows of the live database; throws when it cannot be counted.
  std::function<int64_t()> count_users;
  // The pre-restore safety snapshot: where it is stored (a system path); throws on every failure.
  std::function<std::string()> snapshot;
  StagingSteps staging;
  // A traffic reading of every protocol, right before the VPN services stop; what it counted.
  std::function<TrafficReading()> read_traffic;
  // After a database merge that replaced rows (its summary's mode is "replace"): what that
  // reading counted is added again to each user whose counters the merge wrote over (they no
  // longer hold what the reading left; from the snapshot on only the restore writes). A merge
  // of any other mode writes over no live row, so ticks that ran since the reading are kept
  // and nothing is added.
  std::function<void(const TrafficReading&)> keep_read_traffic;
  // (extract_dir, full_overwrite, live settings): the file merge's summary.
  std::function<pyjson::Json(const std::string&, bool, const LiveDatabaseSettings&)> merge_files;
  // (extract_dir, live_db_user, live_db_pass, prepared, replace_existing): the database merge's
  // summary. It owns the record from the call on and releases it whatever happens.
  std::function<pyjson::Json(const std::string&, const std::string&, const std::string&,
                             std::shared_ptr<PreparedStaging>, bool)>
      merge_database;
  // The usage repair; its count is not used.
  std::function<int()> rebuild_daily_usage;
  // The reconciliation jobs, run in this order, each under its own guard: the OpenVPN
  // certificates that the live PKI does not accept made again, then the nodes' users, the
  // WireGuard peers and the local credentials.
  std::function<void()> repair_openvpn_certificates, reconcile_node_users,
      reconcile_wireguard_peers, reconcile_local_credentials;
  // The panel's restart, called from a thread of its own 2 s after the last step.
  std::function<void()> delayed_restart;
  // The wait before delayed_restart (tests shorten it).
  double restart_delay = 2.0;
};

// Runs the whole restore in the calling thread; the outcome is in RESTORE_STATUS. From the call
// on, `temp_dir` (a real path, holding the archive `temp_backup_path`) belongs to the worker,
// which removes it at the end. The settings document is read for this machine's own database
// settings; the scheduler is paused for the run. With replace_existing the database's write gate
// (db/write_gate) is shut from before the extraction to the end, the worker's own work passing it;
// a restore of any mode is refused before its snapshot while another step holds the gate.
void run_restore_task(const std::string& temp_backup_path, const std::string& temp_dir,
                      bool replace_existing, const RestoreWorkerSteps& steps);

}  // namespace tarvo::backup
