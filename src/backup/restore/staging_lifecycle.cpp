// The end of a staging database's life and the notes of failed staging reads.
#include <cmath>
#include <mutex>
#include <set>
#include <sstream>

#include "backup/restore/staging.hpp"
#include "backup/restore/staging_load.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "db/model.hpp"

namespace tarvo::backup {

namespace {
// Staging statements run with a limit although psql would wait forever for a stuck server.
constexpr double kStagingCommandSeconds = 60;
constexpr double kListSeconds = 30;
constexpr const char* kAborted = "Restore aborted before changing anything: ";
}  // namespace

// -X keeps psql from reading a start-up file, whose settings could change the output that
// cleanup_stale_staging splits into names. The caller's options go in before -c.
std::vector<std::string> postgres_psql_argv(const std::string& sql,
                                            const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"sudo", "-u", "postgres", "psql", "-X"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-c", sql});
  return argv;
}

// The names are put into SQL unquoted, so creating and dropping both pass through this test. The
// whole text must match, with 4 to 32 lower-case hex digits at its end: restore_staging_0a1b2c
// passes, restore_staging_abc is too short.
bool is_staging_database_name(const std::string& name) {
  return regex::fullmatch("restore_(staging|check)_[0-9a-f]{4,32}", name);
}

namespace {

// The staging names that a preparation of this process uses, from before its database is made
// until its drop was tried, and those whose drop failed.
std::mutex g_in_use_mutex;
std::set<std::string> g_in_use;
std::set<std::string> g_left;

bool in_use(const std::string& name) {
  std::lock_guard lock(g_in_use_mutex);
  return g_in_use.count(name) > 0;
}

// Runs a script of statements as the postgres system user (on standard input: nothing of it on
// a command line), each in a transaction of its own, stopping at the first error.
proc::Result run_postgres_script(const std::string& script) {
  return proc::run({"sudo", "-u", "postgres", "psql", "-X", "-q", "-v", "ON_ERROR_STOP=1"},
                   {.input = script, .timeout = kStagingCommandSeconds});
}

}  // namespace

std::string claim_staging_name(const std::string& prefix) {
  std::lock_guard lock(g_in_use_mutex);
  std::string name;
  // Testing and claiming are one step under the lock: insert reports a name that is already taken
  // and the loop draws again, so two preparations cannot hold the same one.
  // create_staging_database accepts the name only if the prefix is restore_staging_ or
  // restore_check_.
  do {
    name = prefix + crypto::token_hex(6);
  } while (!g_in_use.insert(name).second);
  return name;
}

void create_staging_database(const std::string& name, const std::string& password) {
  if (!is_staging_database_name(name)) throw BackupError("not a staging name: " + name);
  // The role logs in, owns this database alone and is a member of no role; the password is
  // hex digits and needs no quoting.
  const std::string script = "CREATE ROLE " + name + " LOGIN PASSWORD '" + password +
                             "' NOSUPERUSER NOCREATEDB NOCREATEROLE NOREPLICATION NOBYPASSRLS;\n"
                             "CREATE DATABASE " +
                             name + " OWNER " + name + " TEMPLATE template0;\n";
  // The role comes first because the database names it as its owner. The statements are not one
  // transaction, as CREATE DATABASE cannot run inside one; if it fails, the role stays until
  // drop_staging_database removes it.
  proc::Result result = run_postgres_script(script);
  if (result.ok()) return;
  // A command that did not start has no exit status or output to report, only its own error.
  if (!result.started) throw BackupError(result.error);
  const std::string said = first_error_line(pytext::decode_replace(result.err), 200);
  const std::string what =
      "Command 'sudo -u postgres psql' (CREATE DATABASE " + name + ") " +
      (result.timed_out
           ? "timed out after " + std::to_string(int(kStagingCommandSeconds)) + " seconds"
           : "returned non-zero exit status " + std::to_string(result.exit_code) + ".");
  log::warning("Restore: the staging database could not be made: {}", said);
  // psql exits with 2 when its connection fails and with 3 when a statement fails under
  // ON_ERROR_STOP. A 2 or a timeout is therefore reported as an unreachable server, while a
  // refused statement goes on to CommandFailed.
  if (result.exit_code == 2 || result.timed_out) {
    throw StagingUnreachable(std::string(kAborted) + "the database server cannot be reached (" +
                             said + ")");
  }
  throw CommandFailed(what, result.exit_code, "sudo -u postgres psql", "", result.err);
}

bool drop_staging_database(const std::optional<std::string>& name) {
  const std::string text = name.value_or("");
  // An absent name becomes an empty text, which fails the pattern, so nothing is run for it.
  if (!is_staging_database_name(text)) return false;
  // FORCE ends sessions still connected to the database; a server that does not know the clause
  // rejects it, and the plain form follows. In both, the database goes before the role, since
  // PostgreSQL drops no role that still owns one. IF EXISTS makes a name that is already gone a
  // success.
  for (const char* suffix : {" WITH (FORCE)", ""}) {
    try {
      proc::Result result = run_postgres_script("DROP DATABASE IF EXISTS " + text + suffix +
                                                ";\nDROP ROLE IF EXISTS " + text + ";\n");
      if (result.ok()) return true;
    } catch (const std::exception&) {
      // Not startable: the next form is tried.
    }
  }
  return false;
}

void release_staging(const std::optional<std::string>& name) {
  if (!name) return;
  // The name is still claimed while the drop runs, so a cleanup at the same time passes it over.
  // Afterwards a single lock covers both giving up the claim and noting a failed drop.
  const bool dropped = drop_staging_database(name);
  if (!dropped) {
    log::warning("Restore: the staging database {} could not be dropped; it is tried again later",
                 *name);
  }
  std::lock_guard lock(g_in_use_mutex);
  g_in_use.erase(*name);
  if (!dropped) g_left.insert(*name);
}

void retry_staging_drops() {
  std::set<std::string> left;
  {
    std::lock_guard lock(g_in_use_mutex);
    // Takes the whole set at once so that the slow drops run without the lock. A name that
    // release_staging adds meanwhile lands in the emptied set and is kept, and one that fails
    // again is put back below.
    left.swap(g_left);
  }
  for (const std::string& name : left) {
    if (drop_staging_database(name)) {
      log::info("Restore: removed leftover staging database {}", log::shown(name));
      continue;
    }
    std::lock_guard lock(g_in_use_mutex);
    g_left.insert(name);
  }
}

void cleanup_stale_staging() {
  try {
    proc::Result listing = proc::run(
        postgres_psql_argv("SELECT datname FROM pg_database WHERE datname ~ "
                           "'^restore_(staging|check)_' UNION SELECT rolname FROM pg_roles "
                           "WHERE rolname ~ '^restore_(staging|check)_'",
                           {"-At"}),
        {.timeout = kListSeconds});
    if (!listing.ok()) return;
    std::istringstream names(pytext::decode_replace(listing.out));
    std::string name;
    while (names >> name) {
      // The claim is looked up for each name just before its drop, not once for the whole listing,
      // since the drops before it can take a while.
      if (!is_staging_database_name(name) || in_use(name)) continue;
      if (drop_staging_database(name)) {
        log::info("Restore: removed leftover staging database {}", log::shown(name));
        std::lock_guard lock(g_in_use_mutex);
        // Without this, retry_staging_drops would try a name again that has just been removed.
        g_left.erase(name);
      }
    }
  } catch (const std::exception&) {
  }
}

void dispose_staging(const std::shared_ptr<PreparedStaging>& prepared) {
  if (!prepared) return;
  if (prepared->engine) {
    try {
      // The engine goes first: connections it still held would make the plain form of DROP
      // DATABASE fail.
      prepared->engine.reset();
    } catch (const std::exception&) {
    }
  }
  if (prepared->db_name && !prepared->db_name->empty()) release_staging(prepared->db_name);
  // With the name cleared, a second call on the same object finds nothing left to release.
  prepared->db_name.reset();
}

std::string first_error_line(const std::string& text, size_t limit) {
  const std::string plain = db::error_without_statement(text);
  // Without a line break find returns npos and the whole text is taken. "ERROR: x" followed by a
  // second line gives "ERROR: x"; the limit is applied to that first line only.
  std::string first = plain.substr(0, plain.find('\n'));
  if (first.empty()) return "(no error text)";
  return pytext::head(first, limit);
}

void note_staging_failure(db::UnitOfWork& staging, std::vector<StagingFailure>& failures,
                          const std::string& label, const std::exception& error) {
  log::error("Restore: staging query failed for {}: {}", label, error.what());
  // The failure is recorded before the rollback, whose own error is swallowed. The rollback clears
  // the failed transaction so that the caller can use the unit for its next read.
  failures.push_back({label, first_error_line(error.what(), 300)});
  try {
    staging.rollback();
  } catch (const std::exception&) {
  }
}

}  // namespace tarvo::backup
