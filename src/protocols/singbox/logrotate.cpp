#include "protocols/singbox/logrotate.hpp"

#include <exception>
#include <filesystem>
#include <stdexcept>
#include <vector>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"
#include "base/pytext.hpp"
#include "protocols/singbox/paths.hpp"

namespace tarvo::singbox {

std::string read_root_crontab() {
  const std::vector<std::string> argv = {"crontab", "-l"};
  proc::Result listed = proc::run(argv, {.timeout = CRONTAB_TIMEOUT});
  if (!listed.started) throw std::runtime_error(listed.error);
  if (listed.timed_out)
    throw std::runtime_error("Command '" + pytext::repr_list(argv) + "' timed out after " +
                             pytext::number_text(CRONTAB_TIMEOUT) + " seconds");
  if (!pytext::is_utf8(listed.out)) throw std::runtime_error("crontab -l printed no valid text");
  return listed.out;
}

bool singbox_logrotate_is_outdated() {
  try {
    std::error_code error;
    if (!std::filesystem::exists(paths::real(SINGBOX_BINARY_PATH), error)) return false;
    std::optional<std::string> rule = files::read(SINGBOX_LOGROTATE_PATH);
    if (!rule) return true;
    if (!pytext::is_utf8(*rule)) return false;
    if (rule->find(SINGBOX_LOGROTATE_MARKER) == std::string::npos) return true;
    return read_root_crontab().find(SINGBOX_LOGROTATE_CRON_MARK) == std::string::npos;
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace tarvo::singbox
