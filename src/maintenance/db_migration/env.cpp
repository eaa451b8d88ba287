/*
 * Prepares the host for the move to PostgreSQL: it finds the SQLite file, installs missing
 * packages, starts the server, creates the role and database, and copies the SQLite file aside.
 * The steps are separate calls that share no state; packages must be there before the server is
 * set up. External commands run through run_step, which throws only when a command cannot be
 * started, so a failed step does not stop the ones after it. File errors while the snapshot is
 * copied do throw.
 */
#include "maintenance/db_migration/env.hpp"

#include <sqlite3.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <sstream>
#include <system_error>
#include <thread>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "db/sql_quote.hpp"
#include "maintenance/db_migration/log.hpp"

namespace tarvo::maintenance {
namespace fs = std::filesystem;
namespace {

void pass_on(const std::string& text, FILE* stream) {
  if (text.empty()) return;
  std::fwrite(text.data(), 1, text.size(), stream);
  // Flushed at once so that the command's text keeps its place among the program's own output.
  std::fflush(stream);
}

// Runs a command and waits for it; its status does not matter. Only a command that cannot be
// started at all is an error.
proc::Result run_step(const std::vector<std::string>& argv, proc::Options options) {
  proc::Result result = proc::run(argv, options);
  if (!result.started) throw std::runtime_error(result.error);
  return result;
}

}  // namespace

std::optional<std::string> mig_find_sqlite_db() {
  std::error_code ec;
  // Order is preference: the first large enough file wins, even if a later one is newer. If the
  // working folder cannot be read, its path is empty and the last candidate becomes relative.
  const std::vector<std::string> candidates = {
      paths::real("/root/instance/users.db"), paths::real("/root/users.db"),
      (fs::current_path(ec) / "instance/users.db").string()};
  for (const std::string& path : candidates) {
    if (!fs::exists(path)) continue;
    if (fs::file_size(path) > 1024) return path;
  }
  return std::nullopt;
}

std::vector<std::string> mig_missing_packages(const std::vector<std::string>& names) {
  std::vector<std::string> missing;
  for (const std::string& name : names) {
    proc::Result shown =
        proc::run({"dpkg-query", "-W", "-f=${Status}", name}, {.timeout = MIG_COMMAND_TIMEOUT});
    // The whole status must match. A removed package whose configuration remains is still known to
    // dpkg, with the status "deinstall ok config-files", and counts as missing.
    if (!shown.ok() || shown.out != "install ok installed") missing.push_back(name);
  }
  return missing;
}

std::string apt_update_failure(const proc::Result& update) {
  // The messages are read before the exit status, because apt can end with status 0 although some
  // lists were not fetched.
  std::istringstream lines(update.out + update.err);
  for (std::string line; std::getline(lines, line);) {
    if (line.starts_with("E: ")) return line.substr(3);
    // The prefix is 19 characters long, so the search from 19 finds the blank after the address,
    // and the reason starts at the next non-blank: "W: Failed to fetch ADDR  Timed out" gives
    // "Timed out". With nothing after the address, the line is returned without its "W: ".
    if (line.starts_with("W: Failed to fetch ")) {
      // "W: Failed to fetch <address>  <why>"
      std::size_t why = line.find_first_not_of(' ', line.find(' ', 19));
      return why == std::string::npos ? line.substr(3) : line.substr(why);
    }
    if (line.starts_with("W: Some index files failed")) return line.substr(3);
  }
  if (!update.started) return update.error;
  if (update.timed_out) return "apt-get update did not end in time";
  if (update.exit_code != 0) {
    return "apt-get update ended with status " + std::to_string(update.exit_code);
  }
  return "";
}

void mig_install_dependencies() {
  mig_log("Installing system dependencies...");
  // Installed already (as on most servers that move), nothing is asked of the network.
  const std::vector<std::string> missing =
      mig_missing_packages(std::vector<std::string>(MIG_PACKAGES.begin(), MIG_PACKAGES.end()));
  if (!missing.empty()) {
    proc::Options apt{.env = {{"DEBIAN_FRONTEND", "noninteractive"}}, .timeout = MIG_APT_TIMEOUT};
    const std::string why = apt_update_failure(run_step({"apt-get", "update"}, apt));
    // Logged and passed over: the install may still succeed from the lists already on the host.
    if (!why.empty()) mig_log("The package lists could not be updated: " + why);
    std::vector<std::string> install = {"apt-get", "install", "-yq"};
    install.insert(install.end(), missing.begin(), missing.end());
    pass_on(run_step(install, apt).err, stderr);
  }
  // The PostgreSQL client library is linked into the program: there is no driver to install.
  mig_log("Dependencies installed.");
}

// The role comes first because the database names it as owner. The statements stay separate and
// outside a transaction, as PostgreSQL does not allow CREATE DATABASE inside one.
std::string mig_setup_sql(const MigrationTarget& target) {
  const std::string role = db::sql_quoted(target.user, '"');
  const std::string database = db::sql_quoted(target.dbname, '"');
  return "CREATE USER " + role + " WITH PASSWORD " + db::sql_quoted(target.password, '\'') + ";\n" +
         "CREATE DATABASE " + database + " OWNER " + role + ";\n" +
         "GRANT ALL PRIVILEGES ON DATABASE " + database + " TO " + role + ";\n";
}

void mig_setup_postgres(const MigrationTarget& target, double settle_seconds) {
  mig_log("Setting up PostgreSQL service...");
  // The order matters: systemd refuses to enable or start a masked unit.
  for (const char* action : {"unmask", "enable", "restart"}) {
    pass_on(run_step({"systemctl", action, "postgresql"}, {.timeout = MIG_COMMAND_TIMEOUT}).out,
            stdout);
  }
  // The server may not accept connections right after the restart, and psql is run only once.
  std::this_thread::sleep_for(std::chrono::duration<double>(settle_seconds));
  // psql goes on after a failed statement, so an existing role or database leaves the rest to
  // run. Its error lines would quote the statement: they are dropped.
  pass_on(run_step({"sudo", "-u", "postgres", "psql", "-X", "-f", "-"},
                   {.input = mig_setup_sql(target), .timeout = MIG_COMMAND_TIMEOUT})
              .out,
          stdout);
  mig_log("PostgreSQL ready.");
}

// The source path needs a folder part, since the folder is what gets listed; an empty one makes
// the listing throw.
std::string mig_prepare_snapshot(const std::string& source_path) {
  const fs::path source(source_path);
  const fs::path folder = files::make_private_temp_dir("migration_snapshot_");
  sqlite3* conn = nullptr;
  if (sqlite3_open(source_path.c_str(), &conn) == SQLITE_OK) {
    // Moves what the write-ahead log holds into the main file. If that fails, the log file is
    // copied along below and SQLite can still read it there.
    sqlite3_exec(conn, "PRAGMA wal_checkpoint(FULL);", nullptr, nullptr, nullptr);
  }
  // Closed even after a failed open, which usually leaves a handle to free; closing null does
  // nothing.
  sqlite3_close(conn);
  const std::string base = source.filename().string();
  for (const fs::directory_entry& entry : fs::directory_iterator(source.parent_path())) {
    const std::string name = entry.path().filename().string();
    // For users.db this takes in users.db-wal and users.db-shm, which SQLite finds by name and so
    // must keep theirs. Anything else that starts with users.db comes along too.
    if (!name.starts_with(base) || !entry.is_regular_file()) continue;
    const fs::path target = folder / name;
    fs::copy_file(entry.path(), target, fs::copy_options::overwrite_existing);
    fs::permissions(target, fs::status(entry.path()).permissions());
    fs::last_write_time(target, fs::last_write_time(entry.path()));
  }
  return (folder / base).string();
}

}  // namespace tarvo::maintenance
