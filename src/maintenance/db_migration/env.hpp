#pragma once
// The host side of the SQLite-to-PostgreSQL migration: finding the panel's SQLite file,
// installing the PostgreSQL packages, bringing the server up with the panel's role and database,
// and a consistent private snapshot of the SQLite file.
#include <array>
#include <optional>
#include <string>
#include <vector>

#include "base/proc.hpp"

namespace tarvo::maintenance {

// The PostgreSQL role, its password and the database that the migration writes to.
struct MigrationTarget {
  std::string user;
  std::string password;
  std::string dbname;
};

// Time limits of the package commands and of the other commands.
inline constexpr double MIG_APT_TIMEOUT = 900;
inline constexpr double MIG_COMMAND_TIMEOUT = 300;
// The wait after the service restart.
inline constexpr double MIG_POSTGRES_SETTLE_SECONDS = 5;

// The first of /root/instance/users.db, /root/users.db and <working folder>/instance/users.db
// that exists with more than 1024 bytes; nothing when none does.
std::optional<std::string> mig_find_sqlite_db();

// The packages the migration installs.
inline constexpr std::array<const char*, 3> MIG_PACKAGES = {"postgresql", "postgresql-contrib",
                                                            "libpq-dev"};

// Those of `names` that dpkg-query does not say are installed.
std::vector<std::string> mig_missing_packages(const std::vector<std::string>& names);

// Why an `apt-get update` did not update the lists, in one line: apt's first error, else the
// reason of its first failed fetch (apt ends well with lists it could not fetch), else its
// status; empty when it did.
std::string apt_update_failure(const proc::Result& update);

// Only when some of MIG_PACKAGES are not installed: apt-get update, its failure told in one
// line (the log's "The package lists could not be updated: <why>"), then apt-get install -yq of
// the missing ones (noninteractive; standard output dropped, standard error passed on). A
// failing command is no error.
void mig_install_dependencies();

// Unmasks, enables and restarts the postgresql unit, waits, then creates the role (with its
// password) and the database it owns and grants it everything on it: one `sudo -u postgres psql
// -X -f -` with the statements on standard input, the names quoted as identifiers and the
// password as a literal, so nothing of them reaches a command line. Failures are no error (an
// existing role or database stays as it is).
void mig_setup_postgres(const MigrationTarget& target,
                        double settle_seconds = MIG_POSTGRES_SETTLE_SECONDS);

// The statements of that psql run.
std::string mig_setup_sql(const MigrationTarget& target);

// A snapshot of the SQLite file in a new private folder (mode 0700, made with mkdtemp): the WAL is
// checkpointed first (failures ignored), then the file and every file beside it whose name starts
// with its name are copied with their times and permission bits. Returns the snapshot's path; the
// folder is the path's parent. Copy errors throw.
std::string mig_prepare_snapshot(const std::string& source_path);

}  // namespace tarvo::maintenance
