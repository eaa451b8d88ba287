#include "app/logging_setup.hpp"

#include <cstdlib>
#include <stdexcept>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "maintenance/diag_logging.hpp"

namespace tarvo::app {

void setup_panel_logging() {
  // Always the working folder's panel.log: PANEL_LOG_PATH only tells the diagnostics pages
  // which file to show.
  log::setup_panel_log("panel.log");
}

DiagLogSettings read_diag_log_settings() {
  DiagLogSettings s;
  if (const char* days = std::getenv("DIAG_KEEP_DAYS")) {
    auto value = pytext::to_int(days);
    if (!value || *value < INT32_MIN || *value > INT32_MAX) {
      throw std::invalid_argument(std::string("invalid literal for int() with base 10: ") +
                                  pytext::repr_str(days));
    }
    s.keep_days = static_cast<int>(*value);
  }
  if (const char* path = std::getenv("PANEL_LOG_PATH")) s.panel_log_path = path;
  return s;
}

void setup_diag_logging() {
  DiagLogSettings read = read_diag_log_settings();
  maintenance::DiagSettings settings;
  settings.keep_days = read.keep_days;
  settings.panel_log_path = read.panel_log_path;
  settings.interval_file = read.interval_file;
  maintenance::set_diag_settings(std::move(settings));
  maintenance::setup_debug_logger();
}

}  // namespace tarvo::app
