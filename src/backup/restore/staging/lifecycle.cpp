// The end of a staging's life, the clean-up of what earlier versions left on the database
// server, and the notes of failed staging reads.
#include <filesystem>
#include <sstream>

#include "backup/restore/staging.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "db/model.hpp"

namespace tarvo::backup {

namespace {
// The clean-up's statements run with a limit although psql would wait forever for a stuck
// server.
constexpr double kStagingCommandSeconds = 60;
constexpr double kListSeconds = 30;

// Runs statements as the postgres system user (on standard input: nothing of it on a command
// line), each in a transaction of its own; psql goes on past a failed one.
proc::Result run_postgres_script(const std::string& script) {
  return proc::run({"sudo", "-u", "postgres", "psql", "-X", "-q"},
                   {.input = script, .timeout = kStagingCommandSeconds});
}

// The names of the listing that are leftovers' names.
std::vector<std::string> leftovers(const std::string& sql) {
  std::vector<std::string> names;
  proc::Result listing = proc::run(postgres_psql_argv(sql, {"-At"}), {.timeout = kListSeconds});
  if (!listing.ok()) return names;
  std::istringstream lines(pytext::decode_replace(listing.out));
  for (std::string name; lines >> name;) {
    if (is_staging_database_name(name)) names.push_back(name);
  }
  return names;
}

}  // namespace

std::vector<std::string> postgres_psql_argv(const std::string& sql,
                                            const std::vector<std::string>& options) {
  std::vector<std::string> argv = {"sudo", "-u", "postgres", "psql", "-X"};
  argv.insert(argv.end(), options.begin(), options.end());
  argv.insert(argv.end(), {"-c", sql});
  return argv;
}

bool is_staging_database_name(const std::string& name) {
  return regex::fullmatch("restore_(staging|check)_[0-9a-f]{4,32}", name);
}

void cleanup_stale_staging() {
  try {
    // The names are checked staging names: they stand in the statements as they are. A
    // template database is never dropped: it is made an ordinary one first.
    for (const std::string& name :
         leftovers("SELECT datname FROM pg_database WHERE datname ~ '^restore_(staging|check)_'")) {
      std::string script = "ALTER DATABASE " + name + " IS_TEMPLATE false;\n";
      script += "DROP DATABASE IF EXISTS " + name + " WITH (FORCE);\n";
      script += "DROP DATABASE IF EXISTS " + name + ";\n";
      const proc::Result result = run_postgres_script(script);
      log::info("Restore: removed leftover staging database {} (psql exit status {})",
                log::shown(name), result.exit_code);
    }
    for (const std::string& name :
         leftovers("SELECT rolname FROM pg_roles WHERE rolname ~ '^restore_(staging|check)_'")) {
      const proc::Result result = run_postgres_script("DROP ROLE IF EXISTS " + name + ";\n");
      log::info("Restore: removed leftover staging role {} (psql exit status {})", log::shown(name),
                result.exit_code);
    }
  } catch (const std::exception& e) {
    log::warning("Restore: the leftover staging databases could not be listed: {}", e.what());
  }
}

void dispose_staging(const std::shared_ptr<PreparedStaging>& prepared) {
  if (!prepared) return;
  if (prepared->engine) {
    try {
      prepared->engine.reset();
    } catch (const std::exception&) {
    }
  }
  if (prepared->staging_file) {
    for (const char* suffix : {"", "-wal", "-shm", "-journal"}) {
      std::error_code ec;
      std::filesystem::remove(*prepared->staging_file + suffix, ec);
    }
  }
  prepared->staging_file.reset();
}

std::string first_error_line(const std::string& text, size_t limit) {
  const std::string plain = db::error_without_statement(text);
  std::string first = plain.substr(0, plain.find('\n'));
  if (first.empty()) return "(no error text)";
  return pytext::head(first, limit);
}

void note_staging_failure(db::UnitOfWork& staging, std::vector<StagingFailure>& failures,
                          const std::string& label, const std::exception& error) {
  log::error("Restore: staging query failed for {}: {}", label, error.what());
  failures.push_back({label, first_error_line(error.what(), 300)});
  try {
    staging.rollback();
  } catch (const std::exception&) {
  }
}

}  // namespace tarvo::backup
