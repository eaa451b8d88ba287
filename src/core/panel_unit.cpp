#include "core/panel_unit.hpp"

#include <sys/stat.h>

#include <cerrno>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "base/stamped_cache.hpp"
#include "http/tls_start.hpp"

namespace tarvo::core {
namespace {

std::vector<std::string> words(const std::string& text) {
  std::istringstream in(text);
  std::vector<std::string> out;
  for (std::string word; in >> word;) out.push_back(word);
  return out;
}

std::optional<int> port_of_line(const std::string& raw) {
  std::string line = pytext::strip(raw);
  if (line.starts_with("Environment=")) {
    for (const std::string& word : words(line.substr(12))) {
      if (!word.starts_with("PANEL_PORT=")) continue;
      std::string value = word.substr(11);
      value = value.substr(0, value.find('='));
      if (pytext::is_ascii_digits(value))
        return static_cast<int>(pytext::to_int(value).value_or(0));
    }
  } else if (line.starts_with("ExecStart=")) {
    std::vector<std::string> list = words(line.substr(10));
    for (std::size_t i = 0; i + 1 < list.size(); ++i) {
      if (list[i] == "--port" && pytext::is_ascii_digits(list[i + 1]))
        return static_cast<int>(pytext::to_int(list[i + 1]).value_or(0));
    }
  }
  return std::nullopt;
}

// The port last read, by the version of the file it came from: the request hooks ask for it
// on every request. A missing unit is looked at each time (a folder there must still fail).
files::StampedCache<std::optional<int>>& kept() {
  static auto* cache = new files::StampedCache<std::optional<int>>({.keep_without_file = false});
  return *cache;
}

// Held by every writer of the unit from its read to its rename. Never destroyed, so a restart
// thread still running at exit finds it.
std::mutex& unit_writers() {
  static auto* lock = new std::mutex;
  return *lock;
}

// The unit's port; nothing when the unit file does not exist. Any other failure throws
// PanelPortError.
std::optional<int> read_unit_port() {
  return kept().get(paths::real(PANEL_UNIT_FILE), []() -> std::optional<int> {
    std::optional<std::string> text;
    try {
      text = files::read(PANEL_UNIT_FILE);
    } catch (const std::exception& e) {
      throw PanelPortError(std::string("Error reading service file: ") + e.what());
    }
    if (!text) return std::nullopt;
    std::istringstream in(*text);
    for (std::string line; std::getline(in, line);) {
      if (auto port = port_of_line(line)) return *port;
    }
    throw PanelPortError(
        "Error reading service file: Could not determine panel port from service file");
  });
}

}  // namespace

int get_current_panel_port() {
  if (std::optional<int> port = read_unit_port()) return *port;
  throw PanelPortError(std::string("Error reading service file: [Errno 2] No such file or "
                                   "directory: '") +
                       PANEL_UNIT_FILE + "'");
}

int effective_panel_port() {
  if (std::optional<int> port = read_unit_port()) return *port;
  return http::tls::panel_port();
}

bool panel_unit_exists() {
  struct stat info {};
  return ::stat(paths::real(PANEL_UNIT_FILE).c_str(), &info) == 0 || errno != ENOENT;
}

bool rewrite_panel_unit(const std::function<std::string(const std::string&)>& edit,
                        const UnitWrite& how) {
  std::lock_guard lock(unit_writers());
  std::optional<std::string> text = files::read(PANEL_UNIT_FILE);
  if (!text) {
    throw std::system_error(ENOENT, std::generic_category(),
                            std::string("cannot read ") + PANEL_UNIT_FILE);
  }
  std::string changed = edit(*text);
  if (changed == *text && !how.write_unchanged) return false;
  std::optional<unsigned> mode = how.mode;
  const std::string real = paths::real(PANEL_UNIT_FILE);
  struct stat now {};
  if (mode && ::lstat(real.c_str(), &now) == 0 && S_ISREG(now.st_mode) &&
      ::chmod(real.c_str(), *mode) == 0) {
    // The unit has the wanted mode already, so the replacement takes it over with the owner.
    mode.reset();
  }
  files::replace(PANEL_UNIT_FILE, changed, mode);
  return changed != *text;
}

}  // namespace tarvo::core
