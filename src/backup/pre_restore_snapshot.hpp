#pragma once
// The safety snapshot taken right before a restore touches anything: an ordinary backup archive
// of the live state, stored in local backup storage as "pre_restore_safety_<time>.tar.gz", where
// the admin finds, downloads and restores it like any other stored archive. The retention
// clean-up never removes it; only the newest PRE_RESTORE_SNAPSHOTS_KEPT of them are kept.
#include <cstddef>
#include <string>

#include "db/database.hpp"

namespace tarvo::backup {

inline constexpr double SNAPSHOT_TAR_TIMEOUT = 600;
inline constexpr std::size_t PRE_RESTORE_SNAPSHOTS_KEPT = 3;
inline constexpr const char* PRE_RESTORE_SNAPSHOT_PREFIX = "pre_restore_safety_";
// A snapshot's copy into /root/backups is named with this suffix until it is whole.
inline constexpr const char* INCOMPLETE_SNAPSHOT_SUFFIX = ".incomplete";

// Writes the snapshot (the database artifact, the disk check, tar within 600 s, the empty test and
// the integrity check; the firewall rules are archived as saved) to the system's temporary folder,
// copies it into /root/backups (made 0700 when missing) with its modification time and mode 0600
// (under INCOMPLETE_SNAPSHOT_SUFFIX until the copy is whole),
// removes the temporary archive, then deletes the stored snapshots beyond the newest
// PRE_RESTORE_SNAPSHOTS_KEPT (this one among them). Returns the stored copy's system path. Every
// failure throws with the operator's text ("Pre-restore database dump failed.", "No files found to
// include in the pre-restore safety snapshot.", "Generated pre-restore snapshot is empty.", the
// disk check's and the integrity check's texts, tar's exit status or time limit); a failed snapshot
// leaves neither a stored copy nor its temporary archive. `live_db` is the live database (its
// SQLite file is archived at one committed state), or null.
std::string create_pre_restore_snapshot(db::Database* live_db);

}  // namespace tarvo::backup
