#pragma once
// The panel's own systemd unit file and the listen port written in it.
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>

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

// The port the panel is reached at, for those who need one in hand: the unit's port when the
// unit file exists (its failures as get_current_panel_port's), else the port this process
// listens on (PANEL_PORT, 8090 when unset), as when the panel runs without its unit.
int effective_panel_port();

// False only when the unit file does not exist: the panel does not run as its service, and
// what the unit holds (the port, the admin's credentials) cannot be changed from the panel.
bool panel_unit_exists();

inline constexpr const char* PANEL_UNIT_MISSING_MESSAGE =
    "The panel does not run as tarvocore.service; install it with ./scripts/install to change "
    "this here.";

struct UnitWrite {
  // The unit's mode afterwards; nothing keeps the one it has.
  std::optional<unsigned> mode{};
  // Writes the text also when `edit` left it as it was.
  bool write_unchanged = false;
};

// The one way the unit is changed (the port change, the credential change and the open-file
// limit repair): under one process-wide lock, `edit` gets the unit's text and returns the new
// one, which replaces the file atomically (a temporary file in the same folder renamed over
// it) with its owner kept. Returns whether the text changed. A missing or unreadable unit, and
// a failed write, throw; the unit is then left as it was.
bool rewrite_panel_unit(const std::function<std::string(const std::string&)>& edit,
                        const UnitWrite& how = {});

}  // namespace tarvo::core
