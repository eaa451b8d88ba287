#include "maintenance/db_migration/launcher.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <stdexcept>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "db/write_gate.hpp"

extern char** environ;

namespace tarvo::maintenance {
namespace {

constexpr const char* kStartLine = "Starting internal migration process...";

class RunError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

std::string errno_text(int err, const std::string& path) {
  return "[Errno " + std::to_string(err) + "] " + std::strerror(err) + ": '" + path + "'";
}

std::vector<std::string> own_child_argv() {
  char buf[4096];
  ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  if (n <= 0) throw RunError(errno_text(errno, "/proc/self/exe"));
  return {std::string(buf, static_cast<size_t>(n)), "migrate"};
}

// The child with its standard output and error joined into one pipe; the pipe's read end.
struct Child {
  pid_t pid = -1;
  int out = -1;
};

Child spawn_joined(const std::vector<std::string>& argv) {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) throw RunError(std::strerror(errno));
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, fds[1], 2);
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  // The panel keeps its stop signals blocked for its own waiting; the child gets them back.
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&attr, &none);
  posix_spawnattr_setsigdefault(&attr, &all);
  posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, argv.front().c_str(), &actions, &attr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  posix_spawnattr_destroy(&attr);
  ::close(fds[1]);
  if (rc != 0) {
    ::close(fds[0]);
    throw RunError(errno_text(rc, argv.front()));
  }
  return {pid, fds[0]};
}

int wait_exit(pid_t pid) {
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) throw RunError(std::strerror(errno));
  }
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return WEXITSTATUS(status);
}

}  // namespace

pyjson::Json DbOpStatus::to_json() const {
  pyjson::Json out = pyjson::Json::object();
  out["running"] = running;
  out["log"] = log;
  out["progress"] = progress;
  out["completed"] = completed;
  out["error"] = error ? pyjson::Json(*error) : pyjson::Json(nullptr);
  return out;
}

std::vector<std::string> take_output_lines(std::string& pending, bool final) {
  std::vector<std::string> lines;
  size_t start = 0;
  auto take = [&](std::string_view raw) {
    if (!pytext::is_utf8(raw)) throw RunError("the migration output is not valid UTF-8 text");
    std::string line = pytext::strip(raw);
    if (!line.empty()) lines.push_back(std::move(line));
  };
  for (size_t i = 0; i < pending.size(); ++i) {
    char c = pending[i];
    if (c != '\n' && c != '\r') continue;
    // A CR at the very end may be the first half of a CRLF still to come.
    if (c == '\r' && i + 1 == pending.size() && !final) break;
    take(std::string_view(pending).substr(start, i - start));
    if (c == '\r' && i + 1 < pending.size() && pending[i + 1] == '\n') ++i;
    start = i + 1;
  }
  pending.erase(0, start);
  if (final && !pending.empty()) {
    take(pending);
    pending.clear();
  }
  return lines;
}

DbMigrationLauncher::DbMigrationLauncher(LauncherHooks hooks) : hooks_(std::move(hooks)) {}

DbMigrationLauncher::~DbMigrationLauncher() {
  join();
}

void DbMigrationLauncher::join() {
  std::lock_guard guard(thread_mutex_);
  if (thread_.joinable()) thread_.join();
}

StartReply DbMigrationLauncher::start() {
  {
    std::lock_guard lock(lock_);
    if (status_.running) return {false, MIGRATION_IN_PROGRESS};
  }
  if (hooks_.runs_on_postgres && hooks_.runs_on_postgres()) {
    return {false, MIGRATION_ALREADY_POSTGRES};
  }
  // The data is being moved already, or was moved by a run the restart did not follow.
  if (db::writes_refused()) return {false, db::writes_refused_message()};
  {
    std::lock_guard lock(lock_);
    if (status_.running) return {false, MIGRATION_IN_PROGRESS};
    status_ = DbOpStatus{true, {kStartLine}, 5, false, std::nullopt};
  }
  std::lock_guard guard(thread_mutex_);
  if (thread_.joinable()) thread_.join();  // a failed earlier run, ended already
  thread_ = std::thread([this] { exec::run_guarded("Database migration", [this] { run(); }); });
  return {true, MIGRATION_STARTED};
}

DbOpStatus DbMigrationLauncher::status() const {
  std::lock_guard lock(lock_);
  return status_;
}

void DbMigrationLauncher::append(const std::string& line) {
  std::lock_guard lock(lock_);
  status_.log.push_back(line);
}

void DbMigrationLauncher::fail(const std::string& error) {
  {
    std::lock_guard lock(lock_);
    status_.error = error;
    status_.running = false;
  }
  log::error("Migration Failed: {}", error);
}

void DbMigrationLauncher::run() {
  bool paused = false;
  bool moved = false;  // the child copied the data and switched the settings
  try {
    append("Identifying execution mode...");
    const std::vector<std::string> argv =
        hooks_.child_argv.empty() ? own_child_argv() : hooks_.child_argv;
    if (hooks_.pause_background) {
      hooks_.pause_background();
      paused = true;
    }
    // From the child's snapshot on, a write the panel acknowledged would land in SQLite only.
    hold_ = std::make_unique<db::WriteHold>();
    Child child = spawn_joined(argv);
    std::string pending;
    try {
      char buf[8192];
      for (;;) {
        ssize_t n = ::read(child.out, buf, sizeof buf);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throw RunError(std::strerror(errno));
        pending.append(buf, static_cast<size_t>(n));
        for (const std::string& line : take_output_lines(pending, n == 0)) append(line);
        if (n == 0) break;
      }
    } catch (const std::exception&) {
      // The output can no longer be followed: the child is stopped.
      ::close(child.out);
      ::kill(child.pid, SIGKILL);
      wait_exit(child.pid);
      throw;
    }
    ::close(child.out);
    int code = wait_exit(child.pid);
    if (code != 0) throw RunError("Migration process exited with code " + std::to_string(code));
    moved = true;

    append("✅ Migration SUCCESS.");
    append("🔄 Waiting 8 seconds before restart...");
    {
      std::lock_guard lock(lock_);
      status_.completed = true;
      status_.progress = 100;
    }
    std::this_thread::sleep_for(std::chrono::duration<double>(hooks_.restart_pause));
    append("🚀 RESTARTING SERVICE NOW...");
    const std::vector<std::string> restart =
        hooks_.restart_argv.empty()
            ? std::vector<std::string>{"/bin/sh", "-c", "sleep 1; systemctl restart tarvocore"}
            : hooks_.restart_argv;
    proc::Detached started = proc::start_detached(restart);
    if (started.pid <= 0) throw RunError(started.error);
  } catch (const std::exception& e) {
    std::string error = e.what();
    // A child that died may have switched the settings before it did: the next start opens
    // PostgreSQL then, and whatever the panel wrote to SQLite until it would be lost there.
    const bool switched = !moved && core::settings_name_postgres();
    if (switched) {
      error += MIGRATION_SWITCHED_NOTE;
    } else if (!moved) {
      // The data stays in SQLite: writes go on there, open before the record says so.
      hold_.reset();
    }
    fail(error);
    if (paused && !switched && hooks_.resume_background) hooks_.resume_background();
  }
}

namespace {
std::mutex launcher_mutex;
std::unique_ptr<DbMigrationLauncher> launcher;
}  // namespace

DbMigrationLauncher& db_migration_launcher() {
  std::lock_guard guard(launcher_mutex);
  if (!launcher) launcher = std::make_unique<DbMigrationLauncher>();
  return *launcher;
}

void configure_db_migration_launcher(LauncherHooks hooks) {
  std::lock_guard guard(launcher_mutex);
  launcher = std::make_unique<DbMigrationLauncher>(std::move(hooks));
}

}  // namespace tarvo::maintenance
