/*
 * Answers the two requests that lead to a restore. The first saves the upload in a work folder,
 * runs it through the archive check and files it as a pending restore under a random token. The
 * second takes that token and, under the start lock, hands the pending restore to the worker it
 * was given. Taking a token removes its entry, so each refusal or failure after that point files
 * it again for a retry.
 */
#include "backup/restore/start.hpp"

#include <zlib.h>

#include "backup/restore/check.hpp"
#include "backup/restore/extract.hpp"
#include "backup/run_exclusion.hpp"
#include "backup/work_dir.hpp"
#include "base/ascii_fold.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "core/settings.hpp"
#include "db/outage.hpp"
#include "db/write_gate.hpp"
#include "http/disk_full.hpp"

namespace tarvo::backup {

namespace {

// The status does not always show the failure: a restore already running is answered with 200, so
// clients must look at "success".
http::Response failure(const std::string& message, int status) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

// Used alike for a missing token, one that is not a string, and one with no pending restore.
constexpr const char* kExpired =
    "Restore session expired or invalid. Please upload the file again.";
constexpr const char* kNotABackup = "File is corrupted or not a valid backup archive: ";

}  // namespace

// Returns an empty string when no error is found. Only the first unpacked byte is read, so damage
// further in is left to the full archive check.
std::string gzip_read_error(const std::string& path) {
  gzFile file = ::gzopen(path.c_str(), "rb");
  if (file == nullptr) return "[Errno 2] No such file or directory: '" + path + "'";
  char byte = 0;
  const int read = ::gzread(file, &byte, 1);
  std::string error;
  if (read < 0) {
    int code = 0;
    // The text belongs to the open file, so it is copied into the string before gzclose frees it.
    // zlib also hands a file that is not gzip through unchanged, without an error, which is why
    // gzdirect is asked below.
    error = ::gzerror(file, &code);
  } else if (read > 0 && ::gzdirect(file)) {
    error = "Not a gzipped file";
  }
  ::gzclose(file);
  return error;
}

http::Response restore_check_view(http::Request& request, db::Database& db) {
  const http::UploadedFile* upload = request.files().get("backup_file");
  // Browsers send the field with an empty file name when no file was chosen.
  if (upload == nullptr || upload->filename.empty()) {
    return failure("No backup file selected.", 400);
  }
  // The folder goes again with the upload on every way out but the one that hands it on.
  BackupRunDir run_dir("restore-");
  const std::string& temp_dir = run_dir.path();
  // The client chose this name and it becomes part of a path, so it is reduced first. If nothing
  // is left of it, a fixed name takes its place.
  std::string name = text::secure_filename(upload->filename);
  if (name.empty()) name = "upload.tar.gz";
  const std::string path = temp_dir + "/" + name;
  // A disk too full for the copy throws http::DiskFull, which the application answers with 507.
  upload->save(path);
  if (std::string error = gzip_read_error(path); !error.empty()) {
    return failure(kNotABackup + error, 400);
  }
  const core::Json settings = core::load_settings();
  std::string live_engine = "sqlite";
  if (auto it = settings.find("db_engine"); it != settings.end()) {
    live_engine = it->is_string() ? it->get<std::string>() : pytext::str(*it);
  }
  std::string live_user, live_pass;
  // A missing or null user leaves the text empty, which read_backup_database takes as a panel that
  // is not on PostgreSQL. A number is turned into its digits.
  if (auto it = settings.find("db_user"); it != settings.end() && !it->is_null()) {
    live_user = it->is_string() ? it->get<std::string>() : it->dump();
  }
  if (auto it = settings.find("db_pass"); it != settings.end() && !it->is_null()) {
    live_pass = it->is_string() ? it->get<std::string>() : it->dump();
  }
  // The archive goes through the restore's own steps up to its first change.
  CheckedBackup checked;
  try {
    checked = check_backup_archive(path, temp_dir, live_user, live_pass);
  } catch (const BackupCheckRefused& e) {
    log::warning("Restore check: the upload {} was refused: {}", log::shown(name), e.what());
    return failure(kNotABackup + std::string(e.what()) + ".", 400);
  }
  const std::string token = crypto::token_urlsafe(24);
  add_pending_restore(
      token,
      {.archive_path = path, .temp_dir = temp_dir, .unpacked_bytes = checked.unpacked_bytes});
  // Only now does the folder outlive this request. If filing the pending restore throws, the
  // folder still goes, and none is left behind without a token leading to it.
  run_dir.keep();
  // The backup has passed by now, so a failed count does not fail the request; the answer then
  // says that there are users.
  bool has_users = true;
  try {
    db::UnitOfWork uow(db);
    has_users = core::users().count(uow) > 0;
  } catch (const std::exception&) {
  }
  return http::Response::json({{"success", true},
                               {"token", token},
                               {"backup_engine", checked.engine},
                               {"live_engine", live_engine},
                               {"mismatch", checked.engine != live_engine},
                               {"has_users", has_users}});
}

http::Response restore_execute_view(http::Request& request, const StartRestoreWorker& start) {
  pyjson::Json body = request.json_silent();
  // Any other kind of JSON is treated as an empty object, so it ends in the expired answer below.
  if (!body.is_object()) body = pyjson::Json::object();
  std::string token;
  if (auto it = body.find("token"); it != body.end() && it->is_string()) {
    token = it->get<std::string>();
  }
  const bool replace =
      body.contains("replace_existing") && pytext::truthy(body["replace_existing"]);
  if (token.empty()) return failure(kExpired, 400);
  // Held until the return, so that looking for a running restore and setting the flag are one
  // step. Otherwise two requests could both find nothing running and both start.
  std::lock_guard lock(restore_start_lock());
  std::optional<PendingRestore> pending = take_pending_restore(token);
  if (!pending) return failure(kExpired, 400);
  if (restore_running() || backup_running()) {
    add_pending_restore(token, *pending);  // the same token starts the restore later
    return failure("A restore is already running.", 200);
  }
  // Another step moves the data now: nothing is started, and the token stays for a retry.
  if (db::writes_refused()) {
    add_pending_restore(token, *pending);
    http::Response refused =
        failure(std::string("The restore was refused. ") + db::writes_refused_message(), 503);
    refused.headers.set("Retry-After", "60");
    return refused;
  }
  // The restore unpacks the archive again beside it: a folder that lost that room since the
  // check is told before anything starts, and the token stays for a retry.
  if (const std::optional<std::uint64_t> needed =
          missing_room(pending->temp_dir, pending->unpacked_bytes)) {
    add_pending_restore(token, *pending);
    log::warning("Restore: not started, the work folder has no room to unpack the backup");
    return http::Response::json(http::disk_full_reply(*needed), http::INSUFFICIENT_STORAGE);
  }
  // Set before the worker starts, and cleared here only when the start throws. After a successful
  // start it stays set when this view returns.
  restore_status().set("running", true);
  try {
    start(*pending, replace);
  } catch (...) {
    restore_status().set("running", false);
    add_pending_restore(token, *pending);
    throw;
  }
  return http::Response::json({{"success", true}});
}

}  // namespace tarvo::backup
