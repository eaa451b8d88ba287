// A backup's dump loaded into its staging database as data, never as commands.
#include "backup/restore/staging_load.hpp"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <thread>

#include <fmt/format.h>

#include "backup/restore/staging.hpp"
#include "base/crypto.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::backup {

namespace {

constexpr double kLoadSeconds = 3600;
constexpr double kWatchCommandSeconds = 10;
constexpr const char* kAborted = "Restore aborted before changing anything: ";

std::atomic<double> g_statement_seconds{120};

// A line of the dump that the load leaves out.
bool left_out(const std::string& line) {
  return regex::fullmatch(R"(\\(un)?restrict [A-Za-z0-9]+\r?)", line) ||
         regex::fullmatch(R"(ALTER [A-Z ]+ .+ OWNER TO .+;\r?)", line) ||
         regex::fullmatch(R"((GRANT|REVOKE|ALTER DEFAULT PRIVILEGES) .+;\r?)", line);
}

// The start of a COPY's data in the dump: "COPY <table> (<columns>) FROM stdin;".
bool starts_copy_data(const std::string& line) {
  return line.rfind("COPY ", 0) == 0 && regex::fullmatch(R"(COPY .+ FROM stdin;\r?)", line);
}

// Cancels the statements of one role that run past the bound, through the server's superuser
// (psql as the postgres system user), every quarter of the bound (at most every 5 s) until it
// goes. A statement still running 10 s after its cancel has its backend ended.
class StatementWatch {
 public:
  StatementWatch(std::string role, double limit)
      : role_(std::move(role)), limit_(limit), thread_([this] { run(); }) {}
  ~StatementWatch() { finish(); }
  StatementWatch(const StatementWatch&) = delete;
  StatementWatch& operator=(const StatementWatch&) = delete;
  // Stops the watch (waiting for a turn under way); whether it cancelled a statement for its
  // time.
  bool finish() {
    {
      std::lock_guard lock(mutex_);
      stop_ = true;
    }
    wake_.notify_all();
    if (thread_.joinable()) thread_.join();
    return cut_.load();
  }

 private:
  void run() {
    const auto every = std::chrono::duration<double>(std::clamp(limit_ / 4, 0.25, 5.0));
    // The role's name is a staging name (checked by the caller): it stands in the text as is.
    const std::string sql = fmt::format(
        "SELECT count(CASE WHEN now() - query_start > interval '{1} seconds' THEN "
        "pg_terminate_backend(pid) ELSE pg_cancel_backend(pid) END) FROM pg_stat_activity WHERE "
        "usename = '{0}' AND state = 'active' AND now() - query_start > interval '{2} seconds'",
        role_, limit_ + 10, limit_);
    std::unique_lock lock(mutex_);
    while (!wake_.wait_for(lock, every, [this] { return stop_; })) {
      lock.unlock();
      try {
        proc::Result result =
            proc::run(postgres_psql_argv(sql, {"-At"}), {.timeout = kWatchCommandSeconds});
        if (result.ok() && pytext::strip(result.out) != "0") {
          cut_ = true;
          log::warning(
              "Restore: cancelled a statement of the backup's database dump that ran "
              "longer than {:g} s",
              limit_);
        }
      } catch (const std::exception&) {
        // Tried again at the next turn.
      }
      lock.lock();
    }
  }

  std::string role_;
  double limit_;
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::atomic<bool> cut_{false};
  std::thread thread_;
};

// psql's first error line, without psql's "psql:<input>:<line>: " lead; its first line when no
// line says ERROR.
std::string first_psql_error(const std::string& err) {
  std::istringstream lines(pytext::decode_replace(err));
  std::string first;
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("psql:", 0) == 0) {
      const size_t at = line.find(": ");
      if (at != std::string::npos) line = line.substr(at + 2);
    }
    if (line.find("ERROR") != std::string::npos) return pytext::head(line, 200);
    if (first.empty() && !pytext::strip(line).empty()) first = line;
  }
  return first.empty() ? std::string("psql exit status unknown") : pytext::head(first, 200);
}

}  // namespace

double staging_statement_seconds() {
  return g_statement_seconds.load();
}
void set_staging_statement_seconds(double seconds) {
  g_statement_seconds = seconds;
}

std::string dump_as_data(const std::string& dump_path, const std::string& key) {
  std::ifstream in(dump_path, std::ios::binary);
  if (!in) throw std::runtime_error("[Errno 2] No such file or directory: '" + dump_path + "'");
  std::string script = "\\restrict " + key + "\n";
  bool copy_data = false;
  for (std::string line; std::getline(in, line);) {
    if (copy_data) {
      copy_data = !(line == "\\." || line == "\\.\r");
    } else if (left_out(line)) {
      continue;
    } else {
      copy_data = starts_copy_data(line);
    }
    script += line;
    script += '\n';
  }
  if (in.bad()) throw std::runtime_error("could not read " + dump_path);
  return script;
}

void load_dump_as_data(const std::string& dump_path, const StagingRole& role) {
  if (!is_staging_database_name(role.name)) throw BackupError("not a staging role: " + role.name);
  const double limit = staging_statement_seconds();
  proc::Options load{.input = dump_as_data(dump_path, crypto::token_hex(24)),
                     .env = {{"PGPASSWORD", role.password}, {"PGCONNECT_TIMEOUT", "10"}},
                     .timeout = kLoadSeconds};
  const std::vector<std::string> argv = {
      "psql",      "-X", "-q",      "-v", "ON_ERROR_STOP=1", "-o", "/dev/null", "-h",
      "localhost", "-U", role.name, "-d", role.name};
  StatementWatch watch(role.name, limit);
  const proc::Result result = proc::run(argv, load);
  const bool cut = watch.finish();
  if (result.ok()) return;
  if (!result.started) throw BackupError(result.error);
  if (result.timed_out) {
    throw CommandFailed(fmt::format("Command 'psql ... -d {}' timed out after {:g} seconds",
                                    role.name, kLoadSeconds),
                        result.exit_code, "psql", "", result.err);
  }
  const std::string error = first_psql_error(result.err);
  log::warning("Restore: the backup's database dump did not load (exit status {}): {}",
               result.exit_code, error);
  if (cut) {
    throw BackupError(fmt::format(
        "{}the backup's database dump did not load (a statement ran longer than {:g} seconds)",
        kAborted, limit));
  }
  // psql's status 2: the connection could not be made or broke.
  if (result.exit_code == 2) {
    throw StagingUnreachable(std::string(kAborted) + "the database server cannot be reached (" +
                             error + ")");
  }
  throw BackupError(std::string(kAborted) + "the backup's database dump did not load (" + error +
                    ")");
}

}  // namespace tarvo::backup
