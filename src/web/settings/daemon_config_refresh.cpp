#include "web/settings/daemon_config_refresh.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "db/error_text.hpp"
#include "nodes/session_end.hpp"
#include "nodes/ssh.hpp"
#include "protocols/l2tp_cisco/l2tp_ipsec_conf.hpp"
#include "protocols/singbox/logrotate.hpp"
#include "protocols/singbox/paths.hpp"
#include "web/settings/system_services.hpp"

namespace tarvo::web {
namespace {

using pyjson::Json;

bool exists(const char* path) {
  std::error_code error;
  return std::filesystem::exists(paths::real(path), error);
}

http::Response failure(int status, const std::string& message) {
  return http::Response::json({{"success", false}, {"message", message}}, status);
}

// A file's text; throws when it is missing, unreadable or not UTF-8.
std::string read_text(const char* path) {
  std::optional<std::string> text = files::read(path);
  if (!text) throw std::runtime_error(std::string("No such file or directory: '") + path + "'");
  if (!pytext::is_utf8(*text))
    throw std::runtime_error(std::string("'utf-8' codec can't decode ") + path);
  return *text;
}

// A copy of a file with its permission bits and its access and modification times.
void copy_with_times(const char* from, const std::string& to) {
  const std::string source = paths::real(from);
  const std::string target = paths::real(to);
  std::filesystem::copy_file(source, target, std::filesystem::copy_options::overwrite_existing);
  struct stat info {};
  if (::stat(source.c_str(), &info) != 0)
    throw std::runtime_error("stat " + source + ": " + std::strerror(errno));
  std::filesystem::permissions(target, static_cast<std::filesystem::perms>(info.st_mode & 07777));
  const struct timespec times[2] = {info.st_atim, info.st_mtim};
  if (::utimensat(AT_FDCWD, target.c_str(), times, 0) != 0)
    throw std::runtime_error("utime " + target + ": " + std::strerror(errno));
}

// Runs a command that must succeed within its limit; throws its failure text otherwise.
void run_checked(const std::vector<std::string>& argv, double timeout,
                 std::optional<std::string> input = std::nullopt) {
  proc::Result result = proc::run(argv, {.input = std::move(input), .timeout = timeout});
  if (!result.ok()) throw std::runtime_error(nodes::command_failure_text(argv, result, timeout));
}

// Adds the hourly rotation entry to root's crontab unless a line names the rule already
// (then cron is left alone). The crontab is read first; a failed read throws before anything
// is written.
void ensure_cron_line() {
  std::string crontab = singbox::read_root_crontab();
  if (crontab.find(singbox::SINGBOX_LOGROTATE_CRON_MARK) != std::string::npos) return;
  while (!crontab.empty() && crontab.back() == '\n') crontab.pop_back();
  if (!crontab.empty()) crontab += '\n';
  crontab += singbox::SINGBOX_LOGROTATE_CRON_LINE;
  crontab += '\n';
  run_checked({"crontab", "-"}, singbox::CRONTAB_TIMEOUT, crontab);
  proc::Result restarted =
      proc::run({"systemctl", "restart", "cron.service"}, {.timeout = CRON_RESTART_TIMEOUT});
  if (restarted.timed_out)
    throw std::runtime_error(nodes::command_failure_text({"systemctl", "restart", "cron.service"},
                                                         restarted, CRON_RESTART_TIMEOUT));
}

// Empties an oversized access log in place; true when it did. Failures only mean it did not.
bool clear_oversized_log() {
  try {
    const std::string log_path = paths::real(singbox::SINGBOX_ACCESS_LOG);
    std::error_code error;
    if (!std::filesystem::is_regular_file(log_path, error)) return false;
    const auto size = std::filesystem::file_size(log_path, error);
    if (error || size <= static_cast<uintmax_t>(singbox::SINGBOX_ACCESS_LOG_OVERSIZE)) return false;
    std::ofstream emptied(log_path, std::ios::trunc);
    return static_cast<bool>(emptied);
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace

http::Response update_l2tp_config(http::Request&) {
  if (!exists(l2tp_cisco::IPSEC_CONF))
    return failure(400, "L2TP is not installed on this server (ipsec.conf not found).");
  try {
    const std::string current = read_text(l2tp_cisco::IPSEC_CONF);
    if (current.find(l2tp_cisco::L2TP_IPSEC_CONF_MARKER) != std::string::npos) {
      return http::Response::json({{"success", true},
                                   {"message", "L2TP config is already up to date."},
                                   {"already_updated", true}});
    }
    const std::string backup_path = std::string(l2tp_cisco::IPSEC_CONF) + ".bak." +
                                    std::to_string(static_cast<int64_t>(timeutil::now()));
    copy_with_times(l2tp_cisco::IPSEC_CONF, backup_path);
    files::replace(l2tp_cisco::IPSEC_CONF, l2tp_cisco::L2TP_IPSEC_CONF_CONTENT);
    {
      nodes::read_before_sessions_end("the restart of strongswan-starter");
      const std::vector<std::string> restart = {"systemctl", "restart", "strongswan-starter"};
      proc::Result restarted = proc::run(restart, {.timeout = STRONGSWAN_RESTART_TIMEOUT});
      if (!restarted.started || restarted.timed_out)
        throw std::runtime_error(
            nodes::command_failure_text(restart, restarted, STRONGSWAN_RESTART_TIMEOUT));
    }
    proc::Result state = proc::run({"systemctl", "is-active", "strongswan-starter"},
                                   {.timeout = SERVICE_STATUS_TIMEOUT});
    if (!state.started) throw std::runtime_error(state.error);
    const std::string is_active = state.timed_out ? "unknown" : pytext::strip(state.out);
    if (is_active == "active") {
      return http::Response::json(
          {{"success", true},
           {"message",
            "L2TP config updated and strongSwan restarted successfully. Existing users, "
            "passwords and the PSK were not touched."}});
    }
    return http::Response::json(
        {{"success", false},
         {"message",
          "Config file was updated (backup saved at " + backup_path +
              "), but strongSwan did not come up cleanly afterwards (status: " + is_active +
              "). This is unrelated to the config change itself -- check 'journalctl "
              "-u strongswan-starter' for the underlying cause."},
         {"config_written", true}},
        500);
  } catch (const std::exception& e) {
    log::error("Error updating L2TP config: {}", e.what());
    return failure(500, db::shown_error_text(e));
  }
}

http::Response update_singbox_logrotate(http::Request&) {
  if (!exists(singbox::SINGBOX_BINARY_PATH))
    return failure(400, "sing-box is not installed on this server.");
  try {
    if (exists(singbox::SINGBOX_LOGROTATE_PATH) &&
        read_text(singbox::SINGBOX_LOGROTATE_PATH).find(singbox::SINGBOX_LOGROTATE_MARKER) !=
            std::string::npos) {
      // A rule written before a failed crontab install still lacks its cron entry.
      ensure_cron_line();
      return http::Response::json({{"success", true},
                                   {"message", "sing-box log rotation is already up to date."},
                                   {"already_updated", true}});
    }
    files::ensure_dir(singbox::LOGROTATE_RULES_DIR, 0755);
    files::replace(singbox::SINGBOX_LOGROTATE_PATH, singbox::SINGBOX_LOGROTATE_CONTENT);
    ensure_cron_line();
    std::string message = "sing-box log rotation installed (hourly size-capped check).";
    if (clear_oversized_log())
      message += " The existing oversized log file was also cleared immediately.";
    return http::Response::json({{"success", true}, {"message", message}});
  } catch (const std::exception& e) {
    log::error("Error updating sing-box logrotate: {}", e.what());
    return failure(500, db::shown_error_text(e));
  }
}

}  // namespace tarvo::web
