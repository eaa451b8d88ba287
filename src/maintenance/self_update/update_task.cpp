#include "maintenance/self_update/update_task.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <exception>
#include <filesystem>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <system_error>
#include <thread>
#include <vector>

#include "base/crypto.hpp"
#include "base/exec.hpp"
#include "base/fd.hpp"
#include "base/files.hpp"
#include "base/guarded.hpp"
#include "base/httpclient.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::self_update {
namespace {

namespace fs = std::filesystem;

constexpr std::size_t kPiece = 8192;

struct UpdateStatus {
  bool running = false;
  int progress = 0;
  std::vector<std::string> log;
  std::optional<std::string> error;
  bool complete = false;
};

// UPDATE_PROCESS_LOCK and UPDATE_PROCESS_STATUS.
std::mutex status_mutex;
UpdateStatus& status() {
  static UpdateStatus record;
  return record;
}

std::mutex started_as_mutex;
std::optional<std::string>& started_as_override() {
  static std::optional<std::string> path;
  return path;
}

// The restart scheduled by the last successful run.
std::mutex restart_mutex;
std::unique_ptr<exec::Timer>& restart_timer() {
  static std::unique_ptr<exec::Timer> timer;
  return timer;
}

std::atomic<int> in_flight{0};

void log_line(const std::string& message) {
  log::console("[UPDATE] " + message);
  std::lock_guard lock(status_mutex);
  status().log.push_back(message);
}

void set_progress(int percent) {
  std::lock_guard lock(status_mutex);
  status().progress = percent;
}

void delayed_restart() {
  proc::Detached child = proc::start_detached({"systemctl", "restart", PANEL_UNIT});
  if (child.pid < 0) log::warning("[UPDATE] the restart could not be started: {}", child.error);
}

void schedule_restart() {
  std::lock_guard lock(restart_mutex);
  restart_timer() = std::make_unique<exec::Timer>(
      std::chrono::milliseconds(static_cast<int64_t>(UPDATE_RESTART_DELAY * 1000)),
      delayed_restart);
}

[[noreturn]] void fail_errno(const std::string& what) {
  throw std::system_error(errno, std::generic_category(), what);
}

// The private download folder and the file in it; both removed unless the file was moved into
// place.
class Download {
 public:
  Download() {
    std::string tmpl = paths::real(DOWNLOAD_DIR_PREFIX) + "XXXXXX";
    if (!::mkdtemp(tmpl.data())) fail_errno("cannot make the download folder");
    dir_ = tmpl;
    path_ = dir_ + "/" + DOWNLOAD_NAME;
    fd_ = ::open(path_.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd_ < 0) {
      const int error = errno;
      ::rmdir(dir_.c_str());
      errno = error;
      fail_errno("cannot create the download file");
    }
  }
  Download(const Download&) = delete;
  Download& operator=(const Download&) = delete;
  ~Download() {
    if (fd_ >= 0) ::close(fd_);
    std::error_code ignored;
    if (!moved_) fs::remove(path_, ignored);
    fs::remove(dir_, ignored);
  }

  // Writes one piece and hashes it; false (with the reason kept) when the write fails.
  bool write(std::string_view data) {
    while (!data.empty()) {
      std::string_view piece = data.substr(0, kPiece);
      ssize_t n = ::write(fd_, piece.data(), piece.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        write_error_ = std::error_code(errno, std::generic_category()).message();
        return false;
      }
      digest_.update(piece.substr(0, static_cast<std::size_t>(n)));
      data.remove_prefix(static_cast<std::size_t>(n));
    }
    return true;
  }
  const std::string& write_error() const { return write_error_; }
  std::string hex_digest() { return digest_.hex_digest(); }

  // Mode 0755, synced, closed, then renamed over `target` (a real path) in one step.
  void move_to(const std::string& target) {
    if (::fchmod(fd_, 0755) != 0) fail_errno("cannot set the mode of the new application file");
    if (::fsync(fd_) != 0) fail_errno("cannot write the new application file");
    int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail_errno("cannot write the new application file");
    if (::rename(path_.c_str(), target.c_str()) != 0) {
      fail_errno("cannot replace " + std::string(CURRENT_APP_PATH));
    }
    moved_ = true;
    files::Fd folder(::open(fs::path(target).parent_path().c_str(), O_RDONLY | O_DIRECTORY));
    if (folder.get() >= 0) ::fsync(folder.get());
  }

 private:
  std::string dir_, path_;
  int fd_ = -1;
  bool moved_ = false;
  crypto::Sha256Stream digest_;
  std::string write_error_;
};

std::string http_failure(const httpclient::Response& response) {
  if (!response.answered()) return response.error_text;
  return "HTTP error " + std::to_string(response.status) + " from the update server";
}

void download_and_check(Download& download, const std::string& url, const std::string& sha256) {
  httpclient::Request request = httpclient::outside_download(url);
  const auto limit =
      std::chrono::milliseconds(static_cast<int64_t>(UPDATE_DOWNLOAD_TIMEOUT * 1000));
  request.connect_timeout = limit;
  request.read_timeout = limit;
  request.max_body_bytes = 1 << 20;  // an error page, never the program file
  request.body_sink = [&download](std::string_view piece) { return download.write(piece); };
  httpclient::Client client;
  httpclient::Response response = client.send(request);
  if (!download.write_error().empty()) throw std::runtime_error(download.write_error());
  if (!response.answered() || response.status >= 400 || response.status < 200) {
    throw std::runtime_error(http_failure(response));
  }
  log_line("Download complete.");
  set_progress(40);
  if (sha256.empty() || download.hex_digest() != pytext::lower(sha256)) {
    throw std::runtime_error(UPDATE_DIGEST_MISMATCH);
  }
}

void backup_current() {
  log_line("Backing up current application file...");
  const std::string backup =
      BACKUP_PREFIX + timeutil::strftime(timeutil::now_local(), "%Y%m%d_%H%M%S");
  const std::string current = paths::real(CURRENT_APP_PATH);
  struct stat st {};
  if (::stat(current.c_str(), &st) == 0) {
    const std::string target = paths::real(backup);
    fs::copy_file(current, target, fs::copy_options::overwrite_existing);
    fs::permissions(target, static_cast<fs::perms>(st.st_mode & 07777));
    log_line("Backup created at: " + backup);
  } else {
    log_line("Current application file not found, skipping backup.");
  }
  set_progress(60);
}

void write_flag() {
  const std::string path = paths::real(UPDATE_FLAG_PATH);
  // Opened without waiting: a FIFO put at the path in /tmp fails the write, never holds it.
  files::Fd fd(::open(path.c_str(),
                      O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC,
                      0644));
  if (fd.get() < 0) fail_errno("cannot write " + std::string(UPDATE_FLAG_PATH));
  constexpr std::string_view kSuccess = "success";
  if (::write(fd.get(), kSuccess.data(), kSuccess.size()) != static_cast<ssize_t>(kSuccess.size()))
    fail_errno("cannot write " + std::string(UPDATE_FLAG_PATH));
  if (fd.close() != 0) fail_errno("cannot write " + std::string(UPDATE_FLAG_PATH));
}

void run_steps(const std::string& update_url, const std::string& sha256) {
  const bool from_source = started_as() == paths::real(SOURCE_MODE_PATH);
  std::unique_ptr<Download> download;
  if (from_source) {
    log_line(std::string("Running from source (") + SOURCE_MODE_PATH +
             "), not from app.bin: the download and the replacement are skipped.");
    set_progress(80);
  } else {
    log_line("Downloading new version...");
    set_progress(10);
    if (update_url.empty()) throw std::runtime_error(UPDATE_URL_MISSING);
    download = std::make_unique<Download>();
    download_and_check(*download, update_url, sha256);
    backup_current();
    log_line("Replacing application file...");
    download->move_to(paths::real(CURRENT_APP_PATH));
    download.reset();
    log_line("Application file replaced successfully.");
    set_progress(80);
  }
  log_line("Restarting panel service... The panel will reload shortly.");
  set_progress(100);
  {
    std::lock_guard lock(status_mutex);
    status().complete = true;
  }
  write_flag();
  log_line("Update flag set. Initiating restart.");
  schedule_restart();
}

}  // namespace

pyjson::Json update_status_json() {
  std::lock_guard lock(status_mutex);
  const UpdateStatus& s = status();
  pyjson::Json lines = pyjson::Json::array();
  for (const std::string& line : s.log) lines.push_back(line);
  return {{"running", s.running},
          {"progress", s.progress},
          {"log", std::move(lines)},
          {"error", s.error ? pyjson::Json(*s.error) : pyjson::Json(nullptr)},
          {"complete", s.complete}};
}

bool update_running() {
  std::lock_guard lock(status_mutex);
  return status().running;
}

namespace {

// Takes the record for a new run, fresh, under its lock: false while another run holds it.
bool claim_record() {
  std::lock_guard lock(status_mutex);
  if (status().running) return false;
  status() = UpdateStatus{true, 0, {"Update process started."}, std::nullopt, false};
  return true;
}

// The steps of a run whose claim is taken; the claim is given back at the end.
void run_claimed(const std::string& update_url, const std::string& sha256) {
  try {
    run_steps(update_url, sha256);
  } catch (const std::exception& e) {
    const std::string text = e.what();
    log_line("ERROR: " + text);
    std::lock_guard lock(status_mutex);
    status().error = text;
  }
  std::lock_guard lock(status_mutex);
  status().running = false;
}

}  // namespace

void run_update_task(const std::string& update_url, const std::string& sha256) {
  if (claim_record()) run_claimed(update_url, sha256);
}

bool start_update_task(std::string update_url, std::string sha256) {
  // The record is the new run's before the caller answers: a status read right after the start
  // never shows the previous run's outcome.
  if (!claim_record()) return false;
  ++in_flight;
  std::thread([url = std::move(update_url), digest = std::move(sha256)] {
    exec::run_guarded("Panel update", [&] { run_claimed(url, digest); });
    --in_flight;
  }).detach();
  return true;
}

int update_tasks_in_flight() {
  return in_flight.load();
}

std::string started_as() {
  {
    std::lock_guard lock(started_as_mutex);
    if (started_as_override()) return *started_as_override();
  }
  std::string argv0;
  if (std::optional<std::string> cmdline = files::read_real("/proc/self/cmdline")) {
    argv0 = cmdline->substr(0, cmdline->find('\0'));
  }
  if (argv0.empty()) return "";
  // Absolute against the working folder and normalised, links not resolved.
  std::error_code ec;
  fs::path absolute = fs::absolute(argv0, ec);
  if (ec) return argv0;
  return absolute.lexically_normal().string();
}

void set_started_as_for_tests(std::optional<std::string> path) {
  std::lock_guard lock(started_as_mutex);
  started_as_override() = std::move(path);
}

void reset_update_status_for_tests() {
  {
    std::lock_guard lock(restart_mutex);
    restart_timer().reset();
  }
  std::lock_guard lock(status_mutex);
  status() = UpdateStatus{};
}

}  // namespace tarvo::self_update
