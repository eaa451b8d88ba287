#pragma once
// Diagnostic snapshots: the document that describes the panel process and its database at one
// moment (process facts, the ends of the debug and panel logs, the connection pool and, on
// PostgreSQL, the server's activity and locks), its rows in debug_snapshot, and their pruning.
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "base/pyjson.hpp"
#include "db/database.hpp"

namespace tarvo::maintenance {

// The snapshot document. Database trouble becomes db.pool_status_error or postgres.error (the
// unit of work rolled back, so the caller can still store); a log that cannot be read becomes
// its one-line message in the tail. Stores nothing.
pyjson::Json collect_diagnostics(db::UnitOfWork& uow);

// The last `n` non-blank lines, in file order, of the last `approx_bytes` bytes of a file
// (NUL bytes dropped, UTF-8 with U+FFFD for broken sequences, split at every Python line
// boundary). Never throws: a missing file gives {"File not found: <path>"}, any other trouble
// {"Error reading file: <reason>"}.
std::vector<std::string> tail_file(const std::string& path, int64_t n = 200,
                                   int64_t approx_bytes = 400000);

// Deletes the snapshots created more than `days_to_keep` days ago, at most `batch` rows a
// statement, committing each; the number deleted. Database errors are thrown (committed passes
// stay).
int64_t prune_debug_snapshots(db::UnitOfWork& uow, int64_t days_to_keep, int64_t batch = 5000);

// Stores a snapshot with its source ("panel" or "scheduler") and commits; its id.
int64_t store_snapshot(db::UnitOfWork& uow, const std::string& source, const pyjson::Json& payload);

struct StoredSnapshot {
  int64_t id = 0;
  // ISO 8601 as the database gives it back: with "+00:00" on PostgreSQL, none on SQLite.
  std::string created_at;
  // "%Y%m%d_%H%M%S" of the same time.
  std::string created_compact;
  std::string source;
  pyjson::Json data;
};

// The newest `limit` snapshots, newest first; one by id.
std::vector<StoredSnapshot> recent_snapshots(db::UnitOfWork& uow, int64_t limit);
std::optional<StoredSnapshot> find_snapshot(db::UnitOfWork& uow, int64_t id);
// Deletes every snapshot and commits.
void delete_all_snapshots(db::UnitOfWork& uow);

// The history entry of a snapshot: id, created_at, source, pool_status (or null),
// idle_in_tx_count, active_long_queries_count.
pyjson::Json snapshot_summary(const StoredSnapshot& snapshot);
// The number of entries of data[section][list] (0 when anything on the way is missing or empty).
int64_t payload_count(const pyjson::Json& data, const char* section, const char* list);

// A Python timedelta's text of a duration in microseconds ("0:00:12.345678", "1 day, 2:03:04").
std::string timedelta_text(int64_t microseconds);
// A query text as a snapshot shows it: every PASSWORD '...' literal masked, at most 300
// characters, surrounding white space removed.
std::string snapshot_query_text(const std::string& query);

}  // namespace tarvo::maintenance
