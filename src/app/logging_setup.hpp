#pragma once
// Start-up of the process's logging: the panel log with secret redaction, and the values the
// diagnostics pages read from the environment.
#include <string>

namespace tarvo::app {

// Attaches the rotating "panel.log" (relative to the working folder). Throws when it cannot be
// created or opened, which stops the start-up.
void setup_panel_logging();

struct DiagLogSettings {
  int keep_days = 7;                                     // DIAG_KEEP_DAYS
  std::string panel_log_path = "panel.log";              // PANEL_LOG_PATH
  std::string interval_file = "logs/diag_interval.txt";  // INTERVAL_FILE
};

// Reads DIAG_KEEP_DAYS (a whole number, 7 when absent) and PANEL_LOG_PATH from the
// environment. Throws std::invalid_argument when DIAG_KEEP_DAYS is not a whole number.
DiagLogSettings read_diag_log_settings();

// The diagnostics section of the load: its settings from the environment, then the "diag"
// logger on logs/debug.log. Throws when DIAG_KEEP_DAYS is not a whole number or the log cannot
// be opened, which stops the start-up.
void setup_diag_logging();

}  // namespace tarvo::app
