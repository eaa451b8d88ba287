#pragma once
// The load of a backup's PostgreSQL dump into the restore's own SQLite staging file, as data:
// the dump is read by backup/restore/dump_reader.hpp (no statement of it runs anywhere), the rows
// of the panel's tables go into a file made with the panel's own SQLite schema, each value in the
// stored form of its column's kind, and the sequences' numbers are kept for the live database.
// From there a PostgreSQL backup takes the road of a SQLite one (alignment, read, merge).
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "backup/errors.hpp"
#include "backup/restore/dump_reader.hpp"
#include "db/database.hpp"
#include "db/schema.hpp"
#include "db/value.hpp"

namespace tarvo::backup {

// The name of the staging file in the folder the backup was extracted to.
inline constexpr const char* STAGING_FILE_NAME = ".restore_staging.sqlite";

// What a load took from the dump.
struct StagingLoad {
  std::vector<DumpSequence> sequences;  // in the dump's order
  int64_t user_rows = 0;                // rows of table "user" loaded
  int64_t rows = 0;                     // rows loaded, of every table
};

// A COPY field in the stored form of the column's kind in the panel's SQLite database: nothing
// for \N; t/f of a boolean 1/0; a whole number of an integer column that number; a number of a
// floating or numeric column that number; a date-time its SQLAlchemy text form (a time with a
// zone moved to UTC); anything else, and every value that does not convert by its kind, its text
// as it is (the value check refuses it).
db::Value staged_value(const std::optional<std::string>& field, db::ColumnType type);

// The free bytes the load of a dump of `dump_bytes` needs in the staging file's folder: its
// rows take about what the dump takes, the file's journal and indexes about as much again.
uint64_t staging_room_needed(uint64_t dump_bytes);

// Makes the staging file (a real path; a file of that name is removed first) with the tables of
// the panel's own SQLite schema that the dump has a COPY of (with the columns the COPY has: the
// alignment adds the others, as for an older SQLite backup) and loads their rows in one
// transaction. Throws DumpForeign or DumpDamaged as the reading does; http::DiskFull (507, the
// bytes needed) when the file system is full (SQLITE_FULL, a short write); BackupError with the
// restore's abort words for a row the panel's schema refuses (naming its table, line and the
// schema's reason) and for a sequence number past its column (dump_sequence_refusal).
StagingLoad load_dump_into_staging(const std::string& dump_path, const std::string& staging_path);

// A write to a SQLite staging (`staging`) that failed because its file system is full throws
// http::DiskFull (the bytes needed: as the load asks for a dump of the file's size); any other
// error returns. For the steps after the load (the alignment adds columns and tables).
void throw_if_staging_disk_full(const std::exception& error, db::Database& staging);

// The value a sequence set as `sequence` says hands out next (its number, plus one once
// called), or nothing when that would pass `most`. Never overflows.
std::optional<int64_t> next_sequence_value(const DumpSequence& sequence, int64_t most);

// Why the load refuses a dump's sequence number: the next id it would hand out does not fit the
// id column it numbers ("<table>_id_seq" of a panel table: 32 bits, 64 for a BIGSERIAL), or any
// sequence's 64 bits. The words name the sequence, the number, its line and the most it holds;
// nothing for a number that fits.
std::optional<std::string> dump_sequence_refusal(const DumpSequence& sequence);

// After a merge into a live PostgreSQL database: every sequence of a panel table's id that the
// dump's setval numbers (`sequences`) put further on than the live one is moved there, so the
// next id is the one the dump's panel would have handed out; none goes back. Each in a
// transaction of its own; failures are logged. Nothing on SQLite.
void raise_live_sequences(db::Database& live, const std::vector<DumpSequence>& sequences);

// For tests: the free bytes of a folder (a real path) as the room check before the load sees
// them; empty: statvfs.
void set_staging_free_bytes_function(std::function<std::uint64_t(const std::string&)> measure);
// For tests: the most pages the staging file may grow to (SQLite's max_page_count: past it
// every write fails with SQLITE_FULL, as on a full file system); 0 for no limit.
void set_staging_page_limit(int64_t pages);

}  // namespace tarvo::backup
