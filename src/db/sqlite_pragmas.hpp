#pragma once
// The tuning every new SQLite connection gets before it is first used: write-ahead journal,
// a 30 s wait on a locked database, synchronous NORMAL and a 64000 KiB page cache.
namespace soci {
class session;
}

namespace tarvo::db {

// Runs the four PRAGMA statements; on an error prints "Failed to set PRAGMA: <error>" and
// returns normally (the connection is used anyway). Does nothing on a non-SQLite session.
void set_sqlite_pragma(soci::session& connection);

}  // namespace tarvo::db
