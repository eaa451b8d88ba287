/*
 * Runs one backup from start to end: under a process-wide lock it prepares the database artifact,
 * checks free space, creates a private file and has tar fill it, then tests the size and lists the
 * result. The artifact has a fixed path inside an archived folder, so it must be ready before the
 * size estimate and tar, and two runs must not overlap there. During the tar run one helper holds
 * the SQLite state and another reports growth from a second thread. Failures travel as exceptions,
 * except from the dump step, which logs them and returns false.
 */
#include "backup/archive.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <thread>

#include <fmt/format.h>
#include <soci/soci.h>

#include "backup/checks.hpp"
#include "backup/constants.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "db/database.hpp"
#include "db/row_changes_pg.hpp"

namespace tarvo::backup {
namespace {

// stat follows links, so a link whose target is gone counts as missing and its entry is left out
// of the archive.
bool exists_following(const std::string& real_path) {
  struct stat st {};
  return ::stat(real_path.c_str(), &st) == 0;
}

// Words are joined without quoting, so the result suits error texts and is not meant to be run
// again.
std::string joined(const std::vector<std::string>& argv) {
  std::string line;
  for (const std::string& word : argv) {
    if (!line.empty()) line += ' ';
    line += word;
  }
  return line;
}

// The settings value as text, or nothing when it is missing, null or empty.
std::optional<std::string> setting_text(const core::Json& settings, const char* key) {
  auto it = settings.find(key);
  if (it == settings.end() || it->is_null()) return std::nullopt;
  // A value that is not a string is turned into text, so a password stored as the number 12345
  // still works.
  std::string value = it->is_string() ? it->get<std::string>() : pytext::str(*it);
  if (value.empty()) return std::nullopt;
  return value;
}

// The archive file, created 0600 before tar writes into it (tar keeps the mode of a file it
// truncates), never through a link planted at the name.
void create_private_file(const std::string& path) {
  // O_NOFOLLOW covers the last part of the path: a link there makes the open fail instead of
  // truncating its target.
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) throw BackupError("Cannot create the archive " + path + ": " + std::strerror(errno));
  // The mode given to open applies to a new file alone, so a file that was already there gets its
  // 0600 here.
  int rc = ::fchmod(fd, 0600);
  // Kept before close, which may overwrite errno.
  int saved = errno;
  ::close(fd);
  if (rc != 0)
    throw BackupError("Cannot protect the archive " + path + ": " + std::strerror(saved));
}

std::uintmax_t size_or_zero(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return 0;
  return static_cast<std::uintmax_t>(st.st_size);
}

// Calls `report` every 0.4 s until stopped, on a thread of its own.
class GrowthWatch {
 public:
  // The first report comes after 400 ms, so a shorter tar run gives none. The lock is dropped
  // during a report so that the destructor can set the stop flag without waiting for it.
  GrowthWatch(std::function<void()> report) {
    thread_ = std::thread([this, report = std::move(report)] {
      std::unique_lock lock(mutex_);
      while (!wake_.wait_for(lock, std::chrono::milliseconds(400), [this] { return stop_; })) {
        lock.unlock();
        exec::run_guarded("backup_growth_report", report);
        lock.lock();
      }
    });
  }
  // The notification ends the 400 ms wait at once, but the join still waits for a report in
  // progress. After it no report can run, so whatever the callback refers to must live until this
  // destructor returns.
  ~GrowthWatch() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    thread_.join();
  }

 private:
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::thread thread_;
};

// A read transaction on a SQLite live database for as long as this lives: the database file
// and its write-ahead log cannot be checkpointed past that state meanwhile.
class SqliteSnapshot {
 public:
  // Does nothing for a null or PostgreSQL database. A failure to open the transaction is logged
  // and the backup goes on without the hold.
  explicit SqliteSnapshot(db::Database* live_db) {
    if (!live_db || live_db->is_postgres()) return;
    try {
      unit_.emplace(*live_db);
      int tables = 0;
      // A deferred SQLite transaction pins no state until its first read, so the query is run for
      // that effect and the count is ignored.
      unit_->sql() << "SELECT count(*) FROM sqlite_master", soci::into(tables);
    } catch (const std::exception& e) {
      log::warning("Backup: the live database could not be held for the archive: {}", e.what());
      unit_.reset();
    }
  }

 private:
  std::optional<db::UnitOfWork> unit_;
};

}  // namespace

// The mutex is not recursive: a thread that already holds it must not call write_backup_archive().
std::mutex& backup_archive_lock() {
  static std::mutex lock;
  return lock;
}

std::vector<std::string> existing_backup_paths() {
  std::vector<std::string> kept;
  for (const char* entry : BACKUP_PATHS) {
    if (exists_following(paths::real(std::string("/") + entry))) kept.emplace_back(entry);
  }
  return kept;
}

// Any standard exception in the try block, a failure to load the settings included, ends as false
// with the dump removed. The path is resolved outside the block because the handler needs it too.
bool prepare_db_backup() {
  const std::string dump = paths::real(POSTGRES_DUMP_PATH);
  try {
    core::Json settings = core::load_settings();
    ::unlink(dump.c_str());
    // A missing engine or one that is not a string is treated as SQLite.
    auto engine = settings.find("db_engine");
    bool postgres = engine != settings.end() && engine->is_string() &&
                    engine->get_ref<const std::string&>() == "postgres";
    if (postgres) ::unlink(paths::real(SQLITE_DB_PATH).c_str());
    // SQLite needs no artifact, but the old dump had to go first: it lies in root/instance, would
    // be archived with it, and would make peek_backup_db_engine() answer "postgres".
    if (!postgres) return true;
    files::ensure_dir(paths::parent(POSTGRES_DUMP_PATH), 0700);
    auto user = setting_text(settings, "db_user");
    auto password = setting_text(settings, "db_pass");
    auto name = setting_text(settings, "db_name");
    // The password is tested by its key, not its value: setting_text() gives nothing for an empty
    // one, which is accepted here and passed on as an empty PGPASSWORD.
    if (!user || !name || !settings.contains("db_pass")) {
      throw BackupError("the database user, password or name is missing from the settings");
    }
    proc::Options options;
    options.env["PGPASSWORD"] = password.value_or("");
    options.timeout = PG_DUMP_TIMEOUT;
    std::vector<std::string> argv = {"pg_dump", "-h",      "localhost",   "-U", *user, "-d",
                                     *name,     "--clean", "--if-exists", "-f", dump};
    // The feeds of changed rows are dumped empty: their entries name transactions of this
    // server only, and a restore makes every reader read its table afresh.
    for (const std::string& table : db::Options{}.watched_tables) {
      argv.push_back("--exclude-table-data=" + db::PgRowFeed::feed_table_of(table));
    }
    proc::Result result = proc::run(argv, options);
    if (!result.ok()) {
      // The runner's own error comes first, else the exit status, with pg_dump's error output
      // added to either. Status 1 with "connection refused" gives "pg_dump exited with status 1:
      // connection refused".
      std::string reason = !result.error.empty()
                               ? result.error
                               : "pg_dump exited with status " + std::to_string(result.exit_code);
      std::string err = pytext::strip(result.err);
      if (!err.empty()) reason += ": " + err;
      throw BackupError(reason);
    }
    log::console(std::string("✅ PostgreSQL dump (Clean Mode) created successfully at ") +
                 POSTGRES_DUMP_PATH);
    return true;
  } catch (const std::exception& e) {
    log::console(std::string("❌ Failed to dump PostgreSQL database: ") + e.what());
    ::unlink(dump.c_str());
    return false;
  }
}

// A dump decides the answer at once, while a SQLite file is just remembered, because a dump may
// still follow later in the listing.
std::optional<std::string> peek_backup_db_engine(std::string_view member_names) {
  // The name as the file system resolves it: empty and "." parts dropped.
  auto lands_on = [](std::string_view name, std::string_view path) {
    std::string plain;
    while (!name.empty()) {
      const std::size_t slash = name.find('/');
      const std::string_view part = name.substr(0, slash);
      // "/root/./instance/users.db" splits into "", "root", ".", "instance" and "users.db" and is
      // rebuilt as "root/instance/users.db". A ".." part is kept as it is, so a name holding one
      // matches neither path.
      if (!part.empty() && part != ".") plain.append(plain.empty() ? "" : "/").append(part);
      name.remove_prefix(slash == std::string_view::npos ? name.size() : slash + 1);
    }
    return plain == path;
  };
  bool sqlite = false;
  while (!member_names.empty()) {
    const std::size_t end = member_names.find('\n');
    std::string_view name = member_names.substr(0, end);
    if (!name.empty() && name.back() == '\r') name.remove_suffix(1);
    if (lands_on(name, POSTGRES_DUMP_MEMBER)) return "postgres";
    if (lands_on(name, SQLITE_DB_MEMBER)) sqlite = true;
    member_names.remove_prefix(end == std::string_view::npos ? member_names.size() : end + 1);
  }
  if (sqlite) return "sqlite";
  return std::nullopt;
}

// The archive path must directly follow -pczf, whose f takes the next word. -C comes before the
// members so that their relative names are looked up under the root.
std::vector<std::string> tar_create_argv(const std::string& archive_path,
                                         const std::vector<std::string>& members) {
  std::string root = paths::real("/");
  std::vector<std::string> argv = {"tar", "--ignore-failed-read",   "-pczf", archive_path,
                                   "-C",  root.empty() ? "/" : root};
  argv.insert(argv.end(), members.begin(), members.end());
  return argv;
}

std::string write_backup_archive(db::Database* live_db, const ArchiveOptions& options) {
  // Calling an empty std::function throws, so a writer without a stage callback is skipped here.
  auto stage = [&](ArchiveStage s) {
    if (options.stage) options.stage(s);
  };
  std::string archive;
  // Taken before the dump because the artifact path is shared. An exception releases it on the way
  // out.
  std::unique_lock archive_lock(backup_archive_lock());
  {
    stage(ArchiveStage::dumping);
    if (!prepare_db_backup()) throw DumpFailed(options.dump_failed);
    stage(ArchiveStage::checking_space);
    // The dump already lies in root/instance at this point, so its size is part of the estimate.
    check_disk_space_for_backup();
    stage(ArchiveStage::compressing);
    archive = options.archive_path();
    std::vector<std::string> members = existing_backup_paths();
    if (members.empty() && !options.no_members.empty()) throw BackupError(options.no_members);
    std::uint64_t estimated = options.growth ? estimate_paths_size_bytes(members) : 0;
    create_private_file(archive);
    std::vector<std::string> argv = tar_create_argv(archive, members);
    proc::Options run;
    run.timeout = options.tar_timeout;
    proc::Result result;
    {
      // Declared before the watch, so it is destroyed after it: the reporting thread is joined
      // first, then the read transaction ends. Both outlast the tar run.
      SqliteSnapshot held(live_db);
      std::optional<GrowthWatch> watch;
      if (options.growth) {
        watch.emplace([&] { options.growth(size_or_zero(archive), estimated); });
      }
      result = proc::run(argv, run);
    }
    if (!result.started) throw BackupError(result.error);
    if (result.timed_out) {
      if (!options.timed_out.empty()) throw BackupError(options.timed_out);
      // The {:g} format drops trailing zeros, so a limit of 600 reads "timed out after 600
      // seconds".
      throw CommandFailed("Command '" + joined(argv) + "' timed out after " +
                              fmt::format("{:g}", options.tar_timeout) + " seconds",
                          result.exit_code, joined(argv), result.out, result.err);
    }
    // GNU tar exits with 1 when files changed while it read them, which is normal for live
    // folders, so the archive is kept and still has to pass the tests below.
    if (result.exit_code == 1) {
      log::warning("{}{}", options.changed_files_warning, result.err);
    } else if (result.exit_code != 0) {
      if (!options.tar_failed_prefix.empty()) {
        throw BackupError(options.tar_failed_prefix + pytext::decode_ignore(result.err));
      }
      throw CommandFailed("Command '" + joined(argv) + "' returned non-zero exit status " +
                              std::to_string(result.exit_code) + ".",
                          result.exit_code, joined(argv), result.out, result.err);
    }
  }
  // From here another writer may start its dump while this archive, at its own path, is being
  // tested.
  if (!options.lock_until_verified) archive_lock.unlock();
  struct stat st {};
  // A file of 99 bytes is refused as empty, while one of 100 goes on to the integrity check.
  if (::stat(archive.c_str(), &st) != 0 ||
      static_cast<std::uintmax_t>(st.st_size) < MIN_ARCHIVE_BYTES) {
    throw EmptyArchive(options.empty_archive);
  }
  stage(ArchiveStage::verifying);
  verify_backup_archive(archive);
  return archive;
}

}  // namespace tarvo::backup
