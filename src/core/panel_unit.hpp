#pragma once
// The panel's own systemd unit file and the listen port written in it.
#include <stdexcept>

namespace tarvo::core {

inline constexpr const char* PANEL_UNIT_FILE = "/etc/systemd/system/tarvocore.service";

// The unit file gives no port or cannot be read; what() is "Error reading service file: <why>".
class PanelPortError : public std::invalid_argument {
 public:
  using std::invalid_argument::invalid_argument;
};

// The port of the first line of the unit file that gives one: an Environment= line with a word
// PANEL_PORT=<digits>, or an ExecStart= line where the word --port is followed by digits.
int get_current_panel_port();

}  // namespace tarvo::core
