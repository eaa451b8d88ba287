#include "maintenance/log_cleanup.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/timeutil.hpp"

namespace tarvo::maintenance {
namespace {

constexpr double kRetentionSeconds = 604800;
// The journal vacuum is bounded too, so a hung journal never holds a job-queue worker.
constexpr double kJournalTimeLimit = 300;
constexpr const char* kFolders[] = {"/var/log", "/var/log/openvpn"};

[[noreturn]] void fail_errno(const std::string& path) {
  int e = errno;
  throw std::runtime_error("[Errno " + std::to_string(e) + "] " + std::strerror(e) + ": '" + path +
                           "'");
}

bool is_log_name(const std::string& name) {
  return !name.starts_with('.') && name.size() >= 4 && name.ends_with(".log");
}

// Empties a file kept by name; a link is followed only to a file of the same folder.
void empty_file(const std::string& real, const std::string& shown) {
  struct stat link {};
  if (::lstat(real.c_str(), &link) == 0 && S_ISLNK(link.st_mode)) {
    std::error_code ec;
    auto target = std::filesystem::canonical(real, ec);
    auto folder = std::filesystem::canonical(std::filesystem::path(real).parent_path(), ec);
    if (ec || target.parent_path() != folder) {
      throw std::runtime_error("symbolic link leads out of its folder: '" + shown + "'");
    }
  }
  int fd = ::open(real.c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  if (fd < 0) fail_errno(shown);
  int rc = ::ftruncate(fd, 0);
  ::close(fd);
  if (rc != 0) fail_errno(shown);
}

void handle_file(const std::string& shown, double now) {
  std::string real = paths::real(shown);
  struct stat st {};
  if (::stat(real.c_str(), &st) != 0) fail_errno(shown);
  double modified = static_cast<double>(st.st_mtim.tv_sec) + st.st_mtim.tv_nsec / 1e9;
  if (!(modified < now - kRetentionSeconds)) return;
  if (shown.find("openvpn") != std::string::npos || shown.find("status") != std::string::npos) {
    empty_file(real, shown);
    log::info("Truncated old log file: {}", shown);
  } else {
    if (::unlink(real.c_str()) != 0) fail_errno(shown);
    log::info("Deleted old log file: {}", shown);
  }
}

}  // namespace

void cleanup_old_logs_task() {
  log::info("--- Starting Daily Log Cleanup ---");
  try {
    proc::Result vacuum =
        proc::run({"journalctl", "--vacuum-time=7d"}, {.timeout = kJournalTimeLimit});
    if (!vacuum.started) throw std::runtime_error(vacuum.error);
    log::info("Systemd journal vacuumed (7 days retention).");
    double now = timeutil::now();
    for (const char* folder : kFolders) {
      std::string real_folder = paths::real(folder);
      struct stat st {};
      if (::stat(real_folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
      for (const std::string& name : files::list_dir(folder)) {
        if (!is_log_name(name)) continue;
        std::string shown = std::string(folder) + "/" + name;
        try {
          handle_file(shown, now);
        } catch (const std::exception& e) {
          log::error("Error processing log file {}: {}", shown, e.what());
        }
      }
    }
  } catch (const std::exception& e) {
    log::error("Error during log cleanup task: {}", e.what());
  }
}

}  // namespace tarvo::maintenance
