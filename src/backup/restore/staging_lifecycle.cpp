// The end of a staging database's life and the notes of failed staging reads.
#include <cmath>
#include <sstream>

#include "backup/restore/staging.hpp"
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
}  // namespace

std::vector<std::string> postgres_psql_argv(const std::string& sql) {
  return {"sudo", "-u", "postgres", "psql", "-X", "-c", sql};
}

bool is_staging_database_name(const std::string& name) {
  return regex::fullmatch("restore_(staging|check)_[0-9a-f]{4,32}", name);
}

bool drop_staging_database(const std::optional<std::string>& name) {
  const std::string text = name.value_or("");
  if (!is_staging_database_name(text)) return false;
  for (const char* suffix : {" WITH (FORCE)", ""}) {
    try {
      proc::Result result =
          proc::run(postgres_psql_argv("DROP DATABASE IF EXISTS " + text + suffix + ";"),
                    {.timeout = kStagingCommandSeconds});
      if (result.ok()) return true;
    } catch (const std::exception&) {
      // Not startable: the next form is tried.
    }
  }
  return false;
}

void cleanup_stale_staging() {
  try {
    proc::Result listing =
        proc::run({"sudo", "-u", "postgres", "psql", "-X", "-Atc",
                   "SELECT datname FROM pg_database WHERE datname LIKE 'restore_staging_%'"},
                  {.timeout = kListSeconds});
    if (listing.timed_out) return;
    std::istringstream names(pytext::decode_replace(listing.out));
    std::string name;
    while (names >> name) {
      if (drop_staging_database(name)) {
        log::info("Restore: removed leftover staging database {}", log::shown(name));
      }
    }
  } catch (const std::exception&) {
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
  if (prepared->db_name && !prepared->db_name->empty()) {
    drop_staging_database(prepared->db_name);
  }
  prepared->db_name.reset();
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
