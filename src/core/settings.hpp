#pragma once
// The settings document: one JSON object in /root/settings.json. A read fills a fixed set of
// missing members with defaults and hands the caller an object of its own (or a shared
// snapshot that nobody changes); every save replaces the file atomically with mode 0600.
//
// The parsed document is kept with the file's identity (device, inode, size, modification and
// change times in nanoseconds): a read that finds the file as it was parses nothing, and a
// change by anyone, another process included (a restore, an operator's editor), is seen by the
// next read. A thread that serves requests (in a SettingsReadScope) learns that the file stayed
// as it was from its own watch of the file's change notices (base/change_watch.hpp) where it
// can have one; otherwise by looking at the file.
// A save keeps what it wrote.
//
// The file is read as the panel's own file (base/own_files.hpp), except that links of root's are
// followed to a regular file that only root can write, every hop checked (each link root's, every
// folder on the way root's and writable by nobody else, or sticky), and a save replaces that
// file. Whatever else stands there (a FIFO, a folder, another link, a file past the bound) cannot
// be read: the start refuses it (load_settings_checked()), naming the hop, and in a run the
// document read last stays in force, with one warning naming the file and why for each cause.
// The way the first read took (its links and the file they lead to) is the approved one for the
// run: a way that changed since (a link that now leads elsewhere, one that appeared or went away)
// counts as a file that cannot be read, and every write is refused over it, with a warning
// naming the hop that changed. A write checks every hop again and replaces only the file at the
// end of the approved way; a save, only the very file (device and inode) that its own read under
// the lock found there.
//
// Saves and load-change-save sequences of this process are serialised by one lock, so that
// two writers never lose each other's members; across processes every writer (the panel's saves
// and the database migration's switch) also holds the advisory lock on SETTINGS_LOCK_FILE while it
// reads, changes and replaces the file. The file is always replaced whole, so a reader sees the
// old or the new document.
#include <array>
#include <functional>
#include <memory>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/pyjson.hpp"

namespace tarvo::core {

using Json = pyjson::Json;

inline constexpr const char* SETTINGS_FILE = "/root/settings.json";
// The lock file beside it (owner-only, like the secrets in the folder).
inline constexpr const char* SETTINGS_LOCK_FILE = "/root/settings.json.lock";

// The members that describe this machine's own database; a save keeps them from the file when
// the saved document lacks them.
inline constexpr std::array<const char*, 4> SETTINGS_DB_MEMBERS = {"db_engine", "db_user",
                                                                   "db_pass", "db_name"};

// A save was refused because the file that is there cannot be read or parsed, or does not
// hold a JSON object; or a read found a file there that cannot be read.
class SettingsError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The lock every writer of the settings file holds, in any process, from its read of the file to
// its replacement; waits until it is held. The lock file is created 0600 when missing.
// save_settings() and update_settings() take it themselves: a holder must not call them (the
// second descriptor's flock would wait for the first).
files::Lock lock_settings_file();

// For the other writers of the file (the migration's switch, the restore's merge), under
// lock_settings_file(): its text as the store reads it (nullopt when there is none; what stands
// there and cannot be read throws naming it), and its replacement, through a link of root's to
// the file the link leads to. `mode` is kept when nullopt.
std::optional<std::string> read_settings_file();
void replace_settings_file(const std::string& text, std::optional<unsigned> mode = 0600);

// Whether the file as it is now names db_engine "postgres", the database the next start opens;
// a missing, unreadable or invalid file names SQLite. Never throws.
bool settings_name_postgres();

// The members that load_settings() adds when they are absent, in this order.
Json settings_defaults();

// The document with the defaults filled in. A missing, empty or malformed file, or one whose
// top level is not an object, reads as an empty object, silently. A file that cannot be read
// gives the document this process read last (warned of once); throws SettingsError when it
// has read none.
Json load_settings();

// The document with the defaults as the file holds it now, for the start's choice of the
// database: as load_settings() reads it, except that a file that cannot be read throws
// SettingsError ("The settings file /root/settings.json cannot be read: " and why). What it
// reads becomes the document in force for a later file that cannot be read.
Json load_settings_checked();

// The same document as load_settings(), shared and never changed: for callers that only read
// (the request guards, the page values), without a copy.
std::shared_ptr<const Json> settings_snapshot();

// While one is alive on a thread (the handling of one request), settings_snapshot() on that
// thread looks at the file at most once a second and otherwise gives the document it gave last:
// the many reads of one request share one look. A save by this process is seen at once; another
// process's write, by the next look.
class SettingsReadScope {
 public:
  SettingsReadScope();
  ~SettingsReadScope();
  SettingsReadScope(const SettingsReadScope&) = delete;
  SettingsReadScope& operator=(const SettingsReadScope&) = delete;
};

// Writes `settings` (an object) as the new file content in one atomic step, on one line as
// Python's json.dumps writes it. First copies into `settings` each database member that it
// lacks and the file has. Refuses (logs and throws SettingsError) when a file exists at the
// path that cannot be read or whose content is not JSON or not a JSON object: nothing is
// written over it. A file
// holding only whitespace counts as holding nothing. Write failures throw std::system_error.
void save_settings(Json& settings);

// Loads the file as it is now (never a kept or scoped document; one that cannot be read throws
// SettingsError), lets `change` edit it and, when
// it returns true, saves it, all under the locks of save_settings() so that concurrent updates of
// different members, by this process or another, all survive.
// `change` must not call save_settings() or update_settings() (the lock is not re-entrant).
// Errors of loading, of `change` and of saving reach the caller; nothing is saved then.
void update_settings(const std::function<bool(Json& settings)>& change);

}  // namespace tarvo::core
