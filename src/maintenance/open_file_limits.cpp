#include "maintenance/open_file_limits.hpp"

#include <filesystem>
#include <string>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "core/panel_unit.hpp"

namespace tarvo::maintenance {
namespace {

constexpr const char* kWanted = "1048576";
constexpr double kReloadTimeout = 60;

bool exists(const char* system_path) {
  std::error_code ec;
  return std::filesystem::exists(paths::real(system_path), ec);
}

void fix_limits_conf() {
  try {
    if (!exists(LIMITS_CONF_PATH)) return;
    auto text = files::read(LIMITS_CONF_PATH);
    if (!text || text->find("* soft nofile 1048576") != std::string::npos) return;
    files::append_line(LIMITS_CONF_PATH,
                       "\n# Panel Auto-Limit\n* soft nofile 1048576\n* hard nofile 1048576\n"
                       "root soft nofile 1048576\nroot hard nofile 1048576\n");
  } catch (const std::exception& e) {
    log::console(std::string("Failed to update limits.conf: ") + e.what());
  }
}

// Lines with their line ends.
std::vector<std::string> lines_of(std::string_view text) {
  std::vector<std::string> lines;
  size_t start = 0;
  while (start < text.size()) {
    size_t end = text.find('\n', start);
    end = end == std::string_view::npos ? text.size() : end + 1;
    lines.emplace_back(text.substr(start, end - start));
    start = end;
  }
  return lines;
}

// The unit's text with the limit in place, or nothing when it needs no change.
std::optional<std::string> fixed_unit(std::string_view text) {
  auto lines = lines_of(text);
  std::optional<size_t> service;
  bool seen = false, changed = false;
  for (size_t i = 0; i < lines.size(); ++i) {
    std::string trimmed = pytext::strip(lines[i]);
    if (trimmed == "[Service]") {
      service = i;
      continue;
    }
    if (trimmed.starts_with("LimitNOFILE=")) {
      seen = true;
      if (trimmed.substr(trimmed.rfind('=') + 1) != kWanted) {
        lines[i] = std::string("LimitNOFILE=") + kWanted + "\n";
        changed = true;
      }
    }
  }
  if (!seen && service) {
    lines.insert(lines.begin() + static_cast<long>(*service) + 1,
                 std::string("LimitNOFILE=") + kWanted + "\n");
    changed = true;
  }
  if (!changed) return std::nullopt;
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

}  // namespace

void auto_fix_linux_ulimit(double restart_delay) {
  fix_limits_conf();
  bool restart = false;
  try {
    if (exists(PANEL_UNIT_PATH)) {
      bool fixed = core::rewrite_panel_unit(
          [](const std::string& text) { return fixed_unit(text).value_or(text); });
      if (fixed) {
        auto reload = proc::run({"systemctl", "daemon-reload"}, {.timeout = kReloadTimeout});
        if (!reload.started) throw std::runtime_error(reload.error);
        restart = true;
        std::string rule(54, '=');
        log::console(rule);
        log::console("🚀 SYSTEMD LIMIT UNLOCKED! (File Descriptors to 1M)");
        log::console(rule);
      }
    }
  } catch (const std::exception& e) {
    log::console(std::string("Failed to update systemd service: ") + e.what());
  }
  if (restart) {
    proc::start_detached({"bash", "-c",
                          "sleep " + pytext::number_text(restart_delay) +
                              " && systemctl restart tarvocore.service"});
    log::console("Restarting panel in 3 seconds to apply new limits...");
  }
}

}  // namespace tarvo::maintenance
