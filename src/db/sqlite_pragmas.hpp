#pragma once
// The settings of the SQLite library, and the tuning every new SQLite connection gets before it
// is first used: write-ahead journal, a 30 s wait on a locked database, synchronous NORMAL and a
// 64000 KiB page cache.
namespace soci {
class session;
}

namespace tarvo::db {

// How long a statement waits on a locked database.
inline constexpr int SQLITE_BUSY_TIMEOUT_MS = 30000;

// SQLite counts every allocation of every connection under one process-wide mutex unless told
// not to; the panel never reads those counts, and with a connection per request on many
// threads that mutex is where the threads wait. Set once before the library starts up (the first
// open by anyone, which calls this first); a library already started keeps its setting.
void sqlite_process_settings();

// Runs the four PRAGMA statements; on an error prints "Failed to set PRAGMA: <error>" and
// returns normally (the connection is used anyway). Does nothing on a non-SQLite session.
void set_sqlite_pragma(soci::session& connection);

}  // namespace tarvo::db
