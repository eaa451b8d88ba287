/*
 * Sorts an exception into a disk-full message or nothing, trying the specific exception types
 * first and the wording of the error text last. The first match decides. Only the archive and HTTP
 * cases know how much space is needed; the others leave that field empty.
 */
#include "backup/restore/full_disk.hpp"

#include <system_error>

#include "backup/errors.hpp"
#include "backup/restore/extract.hpp"
#include "backup/restore/staging.hpp"
#include "http/disk_full.hpp"
#include "http/spool.hpp"

namespace tarvo::backup {
namespace {

// Used for the archive case alone, where the message tells the user that the restore stopped
// before its changes.
constexpr const char* kChangedNothing = "Restore aborted before changing anything: ";

}  // namespace

std::optional<DiskFullFailure> disk_full_failure(const std::exception& e) {
  if (const auto* no_room = dynamic_cast<const ArchiveNoRoom*>(&e)) {
    std::string told = http::disk_full_message(no_room->needed());
    // Overwrites the first character in place, which relies on the message being non-empty and
    // starting with "T".
    told.front() = 't';  // "The disk is full: ..." inside the sentence
    return DiskFullFailure{kChangedNothing + told, no_room->needed()};
  }
  if (const auto* full = dynamic_cast<const http::DiskFull*>(&e)) {
    return DiskFullFailure{http::disk_full_message(full->needed()), full->needed()};
  }
  // tar writing the safety snapshot.
  if (const auto* failed = dynamic_cast<const CommandFailed*>(&e);
      failed && tar_said_disk_full(failed->err)) {
    return DiskFullFailure{std::string("The disk is full: ") + failed->what() +
                               " Free some space on the server and try again.",
                           std::nullopt};
  }
  // Error numbers are compared only in the generic and system categories, since the same number in
  // another category can mean something else.
  if (const auto* system = dynamic_cast<const std::system_error*>(&e);
      system &&
      (system->code().category() == std::generic_category() ||
       system->code().category() == std::system_category()) &&
      http::disk_full_errno(system->code().value())) {
    return DiskFullFailure{std::string("The disk is full: a file of the restore could not be "
                                       "written (") +
                               system->what() + "). Free some space on the server and try again.",
                           std::nullopt};
  }
  // The database's own disk: SQLite's words, and PostgreSQL's when a file cannot grow.
  const std::string text = e.what();
  // Matched on text, so it works for whatever exception type carries the database's words; the
  // quoted part is limited through first_error_line().
  if (text.find("database or disk is full") != std::string::npos ||
      text.find("could not extend file") != std::string::npos) {
    return DiskFullFailure{"The disk is full: the database could not be written (" +
                               first_error_line(text, 200) +
                               "). Free some space on the server and try again.",
                           std::nullopt};
  }
  return std::nullopt;
}

}  // namespace tarvo::backup
