#pragma once
// The backup archive: a gzip-compressed tar of the existing BACKUP_PATHS, made from "/", with one
// database artifact prepared just before (the PostgreSQL dump, or the SQLite file where it lies).
// Every writer (manual, daily, pre-restore snapshot, Telegram) goes through
// write_backup_archive(), which keeps two writers from sharing the artifact path.
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "backup/errors.hpp"
#include "db/database.hpp"

namespace tarvo::backup {

inline constexpr double PG_DUMP_TIMEOUT = 1800;
// An archive smaller than this is empty.
inline constexpr std::uintmax_t MIN_ARCHIVE_BYTES = 100;
// How often a writer that follows the archive's growth looks at it.
inline constexpr double GROWTH_POLL_SECONDS = 0.4;

// Held by every archive writer from the preparation of the database artifact to the end of its
// tar run (to the verified archive with lock_until_verified).
std::mutex& backup_archive_lock();

// The entries of BACKUP_PATHS that exist under "/" now (following links), in list order.
std::vector<std::string> existing_backup_paths();

// Writes the database artifact for the engine that the settings name: removes an old dump (and,
// on PostgreSQL, a stray users.db), then dumps PostgreSQL with pg_dump --clean --if-exists
// (password in PGPASSWORD of the child only), the feeds of changed rows without their entries.
// False when the dump failed; no partial dump is left then. Never throws for a failed dump.
bool prepare_db_backup();

// The engine of an archive by its member names (a listing of one name a line, as `tar -t`
// prints them), by the database file that its extraction puts where a restore looks for it:
// "postgres" when a member lands on root/instance/postgres_dump.sql, else "sqlite" when one
// lands on root/instance/users.db, else nothing. A name lands as the file system reads it
// ("./root//instance/users.db" on root/instance/users.db).
std::optional<std::string> peek_backup_db_engine(std::string_view member_names);

// tar --ignore-failed-read -pczf <archive> -C <root> <members...>
std::vector<std::string> tar_create_argv(const std::string& archive_path,
                                         const std::vector<std::string>& members);

// The stages of a writer's run, reported as they begin.
enum class ArchiveStage { dumping, checking_space, compressing, verifying };

// How one writer words and bounds its run.
struct ArchiveOptions {
  // Called after the disk check: the real path of the archive to write. The file is created
  // there (0600, replacing a file of that name, never through a link) before tar runs.
  std::function<std::string()> archive_path;
  double tar_timeout = 600;
  // DumpFailed's text when the database artifact fails.
  std::string dump_failed = "Database dump failed.";
  // Non-empty: the BackupError thrown when no entry of BACKUP_PATHS exists (tar is not run).
  // Empty: tar runs without members.
  std::string no_members{};
  // The log line (warning) of tar's exit status 1, followed by tar's error output.
  std::string changed_files_warning;
  // EmptyArchive's text when the archive is missing or under 100 bytes.
  std::string empty_archive;
  // Non-empty: the text of a tar exit status other than 0 and 1 is this followed by tar's error
  // output. Empty: CommandFailed naming the command and its exit status.
  std::string tar_failed_prefix{};
  // Non-empty: the text when tar passes its limit. Empty: CommandFailed naming the command and
  // the limit.
  std::string timed_out{};
  std::function<void(ArchiveStage)> stage{};
  // Keeps backup_archive_lock() through the empty test and the integrity check as well.
  bool lock_until_verified = false;
  // When set, the estimate of the existing paths is taken before tar starts, and this is called
  // every 0.4 s while tar runs with the archive's current size (0 while unreadable).
  std::function<void(std::uintmax_t current, std::uint64_t estimated)> growth{};
};

// One archive writer's run: the database artifact, the disk check, tar over the existing
// BACKUP_PATHS, the empty test and the integrity check, in that order; returns the archive's
// real path. On SQLite (`live_db` a SQLite database) one read transaction on the live database
// is held for the whole tar run, so the database file and its write-ahead log are archived at one
// committed state. Throws DumpFailed, EmptyArchive, CommandFailed or BackupError with the
// writer's texts; the archive left after a failure is the caller's to remove.
std::string write_backup_archive(db::Database* live_db, const ArchiveOptions& options);

}  // namespace tarvo::backup
