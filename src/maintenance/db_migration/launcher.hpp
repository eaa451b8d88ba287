#pragma once
// The panel side of the database migration: the main admin's start runs the panel's own program
// again as `<program> migrate`, every line it writes is kept in the progress record that the
// browser polls, and after its exit status 0 the panel's unit is restarted so that the panel
// comes back on the database the run switched the settings to. While the child runs the
// scheduler and the direct traffic loop are paused, and the database's write gate (db/write_gate)
// is shut from before the child takes its snapshot, so that nothing is written to the SQLite file
// after it: every write of the panel is refused. A failed run opens the gate and resumes the
// background work, unless the settings already name PostgreSQL (a child that died after its
// switch): then, as after a successful copy, the gate stays shut until the process ends, since
// the data now lives in PostgreSQL (the restart brings the panel up on it; without the unit the
// panel goes on answering reads only), and the background work stays paused.
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "base/pyjson.hpp"

namespace tarvo::db {
class WriteHold;
}

namespace tarvo::maintenance {

inline constexpr const char* MIGRATION_IN_PROGRESS = "Migration is already in progress.";
inline constexpr const char* MIGRATION_STARTED = "Migration started in background.";
inline constexpr const char* MIGRATION_ALREADY_POSTGRES = "The panel already runs on PostgreSQL.";
inline constexpr double MIGRATION_RESTART_PAUSE = 8;
// Added to the error of a failed run whose child had switched the settings already.
inline constexpr const char* MIGRATION_SWITCHED_NOTE =
    "; the settings already point to PostgreSQL: the panel refuses writes until it is restarted.";

// DB_OP_STATUS.
struct DbOpStatus {
  bool running = false;
  std::vector<std::string> log{};
  int progress = 0;
  bool completed = false;
  std::optional<std::string> error{};

  // {running, log, progress, completed, error}.
  pyjson::Json to_json() const;
};

struct LauncherHooks {
  // The child's command line; empty: the running program's absolute path and "migrate".
  std::vector<std::string> child_argv{};
  // The restart after a success, started without waiting; empty: sh -c "sleep 1; systemctl
  // restart tarvocore".
  std::vector<std::string> restart_argv{};
  double restart_pause = MIGRATION_RESTART_PAUSE;
  // True when the panel already runs on PostgreSQL (a start is refused then).
  std::function<bool()> runs_on_postgres{};
  // Counted pauses of the scheduler and the direct traffic loop, and their resumes.
  std::function<void()> pause_background{};
  std::function<void()> resume_background{};
};

struct StartReply {
  bool success = false;
  std::string message;
};

// The lines of a child's output as the launcher keeps them: split at LF, CRLF and a lone CR,
// each stripped of white space, empty ones dropped; `rest` keeps an unfinished last line (pass
// final=true at the end to take it too).
std::vector<std::string> take_output_lines(std::string& pending, bool final);

class DbMigrationLauncher {
 public:
  explicit DbMigrationLauncher(LauncherHooks hooks = {});
  ~DbMigrationLauncher();
  DbMigrationLauncher(const DbMigrationLauncher&) = delete;
  DbMigrationLauncher& operator=(const DbMigrationLauncher&) = delete;

  // The claim of a run and its start in a thread of its own; refused while one runs or has
  // succeeded, when the panel runs on PostgreSQL, and while the write gate is shut (by another
  // maintenance step, or after a copy or a switch of the settings that no restart followed).
  StartReply start();
  // A copy of the record, taken under its lock.
  DbOpStatus status() const;
  // Waits for the run's thread to end (tests, shutdown).
  void join();

 private:
  void run();
  void append(const std::string& line);
  void fail(const std::string& error);

  LauncherHooks hooks_;
  mutable std::mutex lock_;  // DB_OP_LOCK
  DbOpStatus status_;
  std::mutex thread_mutex_;
  std::thread thread_;
  // The run's closure of the write gate; touched by the run's thread only.
  std::unique_ptr<db::WriteHold> hold_;
};

// The launcher of this process (made on first use with no hooks until configured).
DbMigrationLauncher& db_migration_launcher();
// Replaces the process's launcher hooks; call once at start-up before serving.
void configure_db_migration_launcher(LauncherHooks hooks);

}  // namespace tarvo::maintenance
