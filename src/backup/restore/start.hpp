#pragma once
// The two requests that begin a restore: the check of an uploaded archive, kept under a
// one-time token, and the start of the restore worker with that token.
#include <functional>
#include <string>

#include "backup/progress_records.hpp"
#include "db/database.hpp"
#include "http/request.hpp"
#include "http/response.hpp"

namespace tarvo::backup {

// Starts the restore worker in the background with the pending upload and the replace option.
using StartRestoreWorker = std::function<void(const PendingRestore&, bool replace_existing)>;

// POST <admin path>/restore_check: multipart, file part backup_file. The upload is kept under a
// token only when it is read through as the restore reads it and holds the panel's database
// where the restore looks for it; anything else is answered 400 and leaves nothing behind.
http::Response restore_check_view(http::Request& request, db::Database& db);
// POST <admin path>/restore_execute: {token, replace_existing}. Refused while a restore or a
// backup runs; else marks the restore running under RESTORE_LOCK before the worker starts, so a
// second start (of a restore or a backup) always finds it running.
http::Response restore_execute_view(http::Request& request, const StartRestoreWorker& start);

// Opens the file as gzip and reads one byte of its data; the error's text, or "" when readable.
std::string gzip_read_error(const std::string& path);

}  // namespace tarvo::backup
