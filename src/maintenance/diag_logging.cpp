/*
 * Keeps the process-wide state of the diagnostics logs and writes their lines. The settings come
 * first, since setup_debug_logger and force_patch_panel_logger take paths and rotation from them;
 * after the setup the stateless DiagLogger reaches the open file through debug_file. Until then
 * its writes and truncations do nothing.
 */
#include "maintenance/diag_logging.hpp"

#include <memory>
#include <mutex>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/timeutil.hpp"

namespace tarvo::maintenance {
namespace {

constexpr const char* kPanelHandler = "panel_log_path";

DiagSettings g_settings;
// Guards g_debug_file, not g_settings, which is read without a lock.
std::mutex g_mutex;
std::shared_ptr<log::RotatingFile> g_debug_file;
DiagLogger g_logger;

// Hands out a shared owner, so the file outlives a reset during a write and the mutex is not held
// while the line is written.
std::shared_ptr<log::RotatingFile> debug_file() {
  std::lock_guard lock(g_mutex);
  return g_debug_file;
}

std::string local_time_text() {
  return timeutil::strftime(timeutil::now_local(), "%Y-%m-%d %H:%M:%S");
}

}  // namespace

void set_diag_settings(DiagSettings settings) {
  g_settings = std::move(settings);
}
const DiagSettings& diag_settings() {
  return g_settings;
}

void DiagLogger::write(log::Level level, std::string_view message) {
  if (level == log::Level::debug) return;
  auto file = debug_file();
  if (!file) return;
  // Secrets are masked while the message still has its own line breaks; folding comes last, so one
  // record takes one line.
  file->write_line(local_time_text() + " " + log::level_name(level) + " " +
                   log::one_line(log::redact_ssh_secrets(message)));
}

void DiagLogger::truncate() {
  if (auto file = debug_file()) file->truncate();
}

const std::string& DiagLogger::path() const {
  return g_settings.debug_log_path;
}

DiagLogger& setup_debug_logger() {
  std::lock_guard lock(g_mutex);
  // A later call keeps the file already open, even when the path in the settings has changed
  // since.
  if (g_debug_file) return g_logger;
  std::string folder = paths::parent(g_settings.debug_log_path);
  if (!folder.empty()) paths::make_dirs(folder);
  g_debug_file = log::rotating_file(g_settings.debug_log_path, g_settings.rotation);
  return g_logger;
}

DiagLogger& diag_logger() {
  return g_logger;
}

// Both marks must be present: a quoted "GET /x HTTP/1.1" is dropped, while a message that merely
// mentions HTTP/1.1 stays.
bool clean_panel_log_filter(std::string_view message) {
  bool request = message.find("\"GET /") != std::string_view::npos ||
                 message.find("\"POST /") != std::string_view::npos ||
                 message.find("\"OPTIONS /") != std::string_view::npos;
  bool http = message.find("HTTP/1.") != std::string_view::npos ||
              message.find("HTTP/2.") != std::string_view::npos;
  return !(request && http);
}

void force_patch_panel_logger() {
  // The handler is made on every call, as the file is opened now; a second call finds it
  // attached and adds nothing.
  auto file = log::rotating_file(g_settings.panel_log_path, g_settings.rotation);
  log::attach_handler({kPanelHandler, file,
                       [](log::Level level, std::string_view text) -> std::optional<std::string> {
                         if (level == log::Level::debug || !clean_panel_log_filter(text))
                           return std::nullopt;
                         return local_time_text() + " [PANEL] " + log::level_name(level) + ": " +
                                std::string(text);
                       }});
}

void reset_diag_logging_for_tests() {
  std::lock_guard lock(g_mutex);
  g_debug_file.reset();
}

}  // namespace tarvo::maintenance
