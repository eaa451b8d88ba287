/*
 * Runs one certificate issuance at a time and keeps its progress in a process-wide record that
 * every access reaches under one mutex. The POST handler marks the record "processing" and starts
 * a detached thread, which goes through issue_multi_domain_cert into run_issuance. The web servers
 * are probed before anything is stopped, and that snapshot decides what is started again, both at
 * the normal end and in the error path. A failing domain is only counted and noted in its row,
 * while a failure of the whole run travels as an exception to issue_multi_domain_cert, which
 * undoes the port and server changes.
 */
#include "ssl/issuance.hpp"

#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/guarded.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/users.hpp"
#include "core/settings.hpp"
#include "ssl/acme_issue.hpp"
#include "ssl/acme_setup.hpp"
#include "ssl/panel_address.hpp"

namespace tarvo::ssl {
namespace {

namespace fs = std::filesystem;
using Json = pyjson::Json;

constexpr const char* kHostingNginx = "/www/server/nginx/sbin/nginx";
constexpr const char* kHostingNginxInit = "/etc/init.d/nginx";
constexpr std::size_t kLastErrorLength = 2000;
// The percent span of the issuing loop. With three domains the steps show 20, 41 and 63; 85 itself
// is never shown, because the fraction i/n stays below 1.
constexpr int kIssueFrom = 20, kIssueTo = 85;

// SSL_OP_STATUS, its lock, and the runs whose thread has not ended.
struct State {
  std::mutex lock;
  std::condition_variable ended;
  Json record = idle();
  int running_threads = 0;
  DoubleRestartDelays delays;

  // Without a "percent" member, which current_percent reads as 0.
  static Json idle() { return Json{{"status", "idle"}, {"message", ""}, {"redirect_url", ""}}; }
};
State& state() {
  static auto* s = new State;  // never destroyed: a run may still end when the process exits
  return *s;
}

void replace_record(Json record) {
  std::lock_guard lock(state().lock);
  state().record = std::move(record);
}

Json record_of(const char* status, const std::string& message, const std::string& redirect,
               int percent) {
  return Json{
      {"status", status}, {"message", message}, {"redirect_url", redirect}, {"percent", percent}};
}

// Changes two members and leaves status and redirect_url alone, so the record stays "processing"
// during the run. The mutex is not recursive: a caller must not hold it.
void set_progress(const std::string& message, int percent) {
  std::lock_guard lock(state().lock);
  state().record["message"] = message;
  state().record["percent"] = percent;
}

int current_percent() {
  std::lock_guard lock(state().lock);
  auto it = state().record.find("percent");
  return it != state().record.end() && it->is_number_integer() ? it->get<int>() : 0;
}

// Tells a command that ran and failed (false) from one that could not be started (throws). A
// machine without systemctl therefore ends the run in probe(), before any server is stopped.
bool succeeds(const std::vector<std::string>& argv) {
  proc::Result r = proc::run(argv, {.timeout = SSL_COMMAND_TIMEOUT});
  if (!r.started) throw std::runtime_error(r.error);
  return r.ok();
}

// The local web servers that hold port 80, as they were before the run touched them.
struct WebServers {
  bool hosting_nginx = false;
  bool nginx = false;
  bool apache = false;

  static WebServers probe() {
    WebServers found;
    // The error code keeps a failing lookup from throwing; it counts as "not there", and pgrep is
    // then not run at all.
    std::error_code ec;
    found.hosting_nginx =
        fs::exists(paths::real(kHostingNginx), ec) && succeeds({"pgrep", "-f", kHostingNginx});
    found.nginx = succeeds({"systemctl", "is-active", "--quiet", "nginx"});
    found.apache = succeeds({"systemctl", "is-active", "--quiet", "apache2"});
    return found;
  }
  void stop() const {
    if (hosting_nginx) run({paths::real(kHostingNginxInit), "stop"});
    // One call names both units even when just one was active; start() brings back only those
    // whose flag is set.
    if (nginx || apache) run({"systemctl", "stop", "nginx", "apache2"});
  }
  void start() const {
    if (hosting_nginx) run({paths::real(kHostingNginxInit), "start"});
    if (nginx) run({"systemctl", "start", "nginx"});
    if (apache) run({"systemctl", "start", "apache2"});
  }
  // The result is dropped, so a server that refuses to stop or start does not end the run.
  static void run(const std::vector<std::string>& argv) {
    (void)proc::run(argv, {.timeout = SSL_COMMAND_TIMEOUT});
  }
};

std::string joined(const std::vector<std::string>& items) {
  std::string out;
  for (const std::string& item : items) out += (out.empty() ? "" : "; ") + item;
  return out;
}

// The host the browser is sent to: the first main_panel domain, else the first domain; a
// wildcard name never is one (its rest stands in when no plain name is listed).
std::string redirect_host(const std::vector<core::SSLDomain>& rows) {
  auto plain = [](const core::SSLDomain& d) { return !d.domain.starts_with("*."); };
  for (const auto& d : rows) {
    if (d.role == "main_panel" && plain(d)) return d.domain;
  }
  for (const auto& d : rows) {
    if (plain(d)) return d.domain;
  }
  // Reached only when every name is a wildcard: "*.example.com" gives "example.com". The list must
  // not be empty; run_issuance has thrown before that.
  return rows.front().domain.substr(2);
}

// The program a bare name runs now, searched in PATH as the runner searches it; the name itself
// when none is found.
std::string program_now(const std::string& name) {
  const char* path = std::getenv("PATH");
  std::string dirs = path ? path : "/usr/bin:/bin";
  std::size_t start = 0;
  for (;;) {
    const std::size_t colon = dirs.find(':', start);
    // At the last entry colon is npos, and substr cuts the oversized length at the end of the
    // string.
    std::string dir = dirs.substr(start, colon - start);
    // An empty PATH entry, as between the colons of "/usr/bin::/bin", means the current directory.
    if (dir.empty()) dir = ".";
    const std::string candidate = dir + "/" + name;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) return name;
    start = colon + 1;
  }
}

// Detached and outliving the panel: the systemctl found now restarts the unit twice.
void schedule_double_restart() {
  DoubleRestartDelays delays;
  {
    // Copied under the lock, so that the process is started without holding it.
    std::lock_guard lock(state().lock);
    delays = state().delays;
  }
  // The "sh" after the script becomes $0, which makes the two waits $1 and $2 and the systemctl
  // path $3. By default that is: sleep 4, restart, sleep 15, restart. The commands are joined by
  // ";", so the second restart is tried even when the first one fails.
  log::info("Scheduling Detached Double-Restart Sequence...");
  (void)proc::start_detached(
      {"nohup", "sh", "-c",
       "sleep \"$1\"; \"$3\" restart tarvocore; sleep \"$2\"; \"$3\" restart "
       "tarvocore",
       "sh", pytext::number_text(delays.first), pytext::number_text(delays.second),
       program_now("systemctl")});
}

// Exists only for a run that reached its end with at least one certificate issued; anything worse
// leaves run_issuance as an exception.
struct RunOutcome {
  int failed = 0;
  std::string message;
};

// port80_opened is a reference because the caller needs its value after an exception, when nothing
// is returned.
RunOutcome run_issuance(db::Database& db, const WebServers& servers, bool& port80_opened) {
  set_progress("Checking dependencies...", 2);
  // Each message of the installer adds 2 percent: 4, 6 and so on up to 14, where it stays, below
  // the 16 of the next step.
  const bool ready = install_acme_sh(DEFAULT_ACME_EMAIL, [](const std::string& message) {
    set_progress(message, std::min(14, current_percent() + 2));
  });
  if (!ready) throw std::runtime_error("Failed to install system dependencies.");

  set_progress("Opening Port 80 & Stopping Web Servers...", 16);
  // The services are stopped through their own managers first; fuser then kills whatever still
  // holds the port. Its result is ignored, since it also reports failure when nobody holds it.
  servers.stop();
  (void)proc::run({"fuser", "-k", "80/tcp"}, {.timeout = SSL_COMMAND_TIMEOUT});
  manage_firewall_port_80("open");
  // From here until the port is closed again, an exception makes the caller close it.
  port80_opened = true;

  db::UnitOfWork uow(db);
  std::vector<core::SSLDomain> rows = core::ssl_domains().select(uow);
  // The servers are already down at this point; the caller's error path starts them again.
  if (rows.empty()) throw std::runtime_error("No domains found in database.");
  const std::size_t n = rows.size();
  int issued = 0, failed = 0;
  std::vector<std::string> failures;
  for (std::size_t i = 0; i < n; ++i) {
    // A reference, so the results set below land in rows, which is written back after the loop.
    core::SSLDomain& d = rows[i];
    const double frac = static_cast<double>(i) / static_cast<double>(n);
    set_progress("Issuing SSL for: " + d.domain + "...",
                 static_cast<int>(kIssueFrom + (kIssueTo - kIssueFrom) * frac));
    log::info("Requesting cert for {}", log::shown(d.domain));
    auto [ok, msg] = issue_individual_cert(d);
    if (ok) {
      ++issued;
      d.status = "issued";
      d.last_error.reset();
      d.last_issued_at = timeutil::now_local();
    } else {
      ++failed;
      failures.push_back(d.domain + " (" + msg + ")");
      // last_issued_at is left as it is, so it keeps telling the last success.
      d.status = "error";
      d.last_error = pytext::head(msg, kLastErrorLength);
      log::error("Error for {}: {}", log::shown(d.domain), msg);
    }
  }
  // Writing begins only after the last domain, so no write transaction spans the slow issuing. All
  // rows go into one commit; an exception inside the loop skips all these updates.
  uow.begin_write();
  for (core::SSLDomain& d : rows) core::ssl_domains().update(uow, d);
  uow.commit();
  uow.release();
  // Thrown after the commit on purpose of order: each row keeps its own error even though the run
  // as a whole fails.
  if (issued == 0 && failed > 0) {
    throw std::runtime_error("Failed to issue any certificates: " + joined(failures));
  }

  set_progress("Finalizing & Scheduled Double Restart...", 90);
  // Built while port80_opened is still true: if the port lookup throws, the error path closes port
  // 80 and starts the servers.
  const std::string redirect = "https://" + redirect_host(rows) + ":" + panel_port_text() +
                               admin_url_suffix(core::load_settings());
  manage_firewall_port_80("close");
  port80_opened = false;
  servers.start();
  schedule_double_restart();
  const std::string message = failed > 0 ? "Issued " + std::to_string(issued) + "/" +
                                               std::to_string(n) + ". FAILED: " + joined(failures) +
                                               ". Double-Restarting (Wait ~20s)..."
                                         : "Success! Double-Restarting (Wait ~20s)...";
  // The final status comes last, since leaving "processing" lets the next run start.
  replace_record(record_of(failed == 0 ? "success" : "partial", message, redirect, 100));
  return {failed, message};
}

// Errors of the run are already turned into a result by the callee; the catch covers what its own
// error path may throw. A partial run is logged as "False" too.
void run_in_background(db::Database& db) {
  try {
    auto [ok, message] = issue_multi_domain_cert(db);
    log::info("SSL Task Finished: {} - {}", ok ? "True" : "False", message);
  } catch (const std::exception& error) {
    log::error("SSL Task Crushed: {}", error.what());
  }
}

}  // namespace

pyjson::Json ssl_op_status() {
  std::lock_guard lock(state().lock);
  return state().record;
}

bool ssl_issuance_running() {
  std::lock_guard lock(state().lock);
  return state().record.value("status", "") == "processing";
}

// servers and port80_opened live outside the try so that the handler can see them. If probe()
// throws, servers still has all flags false and start() does nothing.
std::pair<bool, std::string> issue_multi_domain_cert(db::Database& db) {
  replace_record(record_of("processing", "Starting Smart SSL Engine...", "", 0));
  WebServers servers;
  bool port80_opened = false;
  try {
    servers = WebServers::probe();
    RunOutcome outcome = run_issuance(db, servers, port80_opened);
    return {outcome.failed == 0, outcome.message};
  } catch (const std::exception& error) {
    if (port80_opened) manage_firewall_port_80("close");
    servers.start();
    const std::string why = error.what();
    log::error("SSL Operation Failed: {}", why);
    replace_record(record_of("error", "Error: " + why, "", 0));
    return {false, why};
  }
}

// The database is captured by reference in a detached thread, so it must outlive the run.
http::Response trigger_ssl_issue(http::Request&, db::Database& db) {
  {
    std::lock_guard lock(state().lock);
    if (state().record.value("status", "") == "processing") {
      return http::Response::json(Json{{"success", false}, {"message", SSL_ISSUE_RUNNING_MESSAGE}});
    }
    // Marked at once, so that a second start right behind this one is refused too.
    state().record = record_of("processing", "Starting Smart SSL Engine...", "", 0);
    // Counted before the thread exists; otherwise wait_for_ssl_issuance could see 0 and return
    // while a run is about to begin.
    ++state().running_threads;
  }
  try {
    std::thread([&db] {
      exec::run_guarded("SSL issuance", [&] { run_in_background(db); });
      std::lock_guard lock(state().lock);
      --state().running_threads;
      state().ended.notify_all();
    }).detach();
  } catch (const std::system_error& error) {
    // No thread came up, so both changes are taken back. A record left at "processing" would
    // refuse every later start.
    std::lock_guard lock(state().lock);
    --state().running_threads;
    state().record = record_of("error", std::string("Error: ") + error.what(), "", 0);
    throw;
  }
  return http::Response::json(Json{{"success", true}, {"message", SSL_ISSUE_STARTED_MESSAGE}});
}

http::Response get_ssl_op_status(http::Request&) {
  return http::Response::json(ssl_op_status());
}

void set_double_restart_delays(DoubleRestartDelays delays) {
  std::lock_guard lock(state().lock);
  state().delays = delays;
}

// Waits for the thread count and not for the status, which turns final while the thread is still
// finishing.
void wait_for_ssl_issuance() {
  std::unique_lock lock(state().lock);
  state().ended.wait(lock, [] { return state().running_threads == 0; });
}

// Meant for the time after wait_for_ssl_issuance: during a run it would remove the "processing"
// mark that keeps a second one out.
void reset_ssl_op_status() {
  std::lock_guard lock(state().lock);
  state().record = State::idle();
}

}  // namespace tarvo::ssl
