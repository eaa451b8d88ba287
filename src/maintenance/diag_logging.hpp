#pragma once
// The diagnostics section's logging: its settings read at load, the "diag" logger writing
// logs/debug.log, the filter that keeps HTTP request lines out of the panel log, and the panel
// log handler that the diagnostics loop adds to the application log once it runs.
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/log.hpp"

namespace tarvo::maintenance {

struct DiagSettings {
  int keep_days = 7;                                     // DIAG_KEEP_DAYS
  std::string panel_log_path = "panel.log";              // PANEL_LOG_PATH
  std::string interval_file = "logs/diag_interval.txt";  // INTERVAL_FILE
  std::string debug_log_path = "logs/debug.log";
  // Rotation of logs/debug.log and of a panel log at another path than the application log's.
  log::Rotation rotation{10000000, 10};
};

// Set once at load, before any other thread reads them (tests set their own).
void set_diag_settings(DiagSettings settings);
const DiagSettings& diag_settings();

// The "diag" logger: "<local time> <LEVEL> <message>" lines in logs/debug.log, redacted like
// every log record, never passed on to the panel log.
class DiagLogger {
 public:
  void info(std::string_view message) { write(log::Level::info, message); }
  void warning(std::string_view message) { write(log::Level::warning, message); }
  void error(std::string_view message) { write(log::Level::error, message); }
  void write(log::Level level, std::string_view message);
  // Empties the open file in place.
  void truncate();
  const std::string& path() const;
};

// Creates the folder of the debug log when missing and opens it; later calls return the same
// logger. Throws when the folder or the file cannot be made, which stops the load.
DiagLogger& setup_debug_logger();
// The logger made by setup_debug_logger.
DiagLogger& diag_logger();

// CleanPanelLogFilter.filter: false for an HTTP request line of GET, POST or OPTIONS (a double
// quote directly before the method and "HTTP/1." or "HTTP/2." in the text), true otherwise.
bool clean_panel_log_filter(std::string_view message);

// Adds the panel log handler ("<local time> [PANEL] <LEVEL>: <message>", INFO, the filter above)
// to the application log, once: on PANEL_LOG_PATH, written through the application log's own
// file when it is the same path. Throws when the file cannot be opened.
void force_patch_panel_logger();

// Closes the debug log and forgets the panel log handler (tests).
void reset_diag_logging_for_tests();

}  // namespace tarvo::maintenance
