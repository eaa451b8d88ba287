/*
 * Small readers shared by the session and statistics code. They differ in how they report trouble:
 * path_exists and modification_time answer with false or nothing, while read_existing and
 * read_whole_number throw and leave the handling to the caller.
 */
#include "protocols/l2tp_cisco/ppp_files.hpp"

#include <sys/stat.h>

#include <filesystem>
#include <stdexcept>

#include "base/files.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"

namespace tarvo::l2tp_cisco {

std::string ppp_pid_file(std::string_view iface) {
  return "/var/run/" + std::string(iface) + ".pid";
}

bool path_exists(std::string_view system_path) {
  std::error_code ec;
  // An error during the check, such as a denied directory, counts as absent.
  return std::filesystem::exists(paths::real(system_path), ec);
}

std::optional<double> modification_time(std::string_view system_path) {
  struct stat st {};
  if (::stat(paths::real(system_path).c_str(), &st) != 0) return std::nullopt;
  // 5 seconds and 250000000 nanoseconds give 5.25.
  return static_cast<double>(st.st_mtim.tv_sec) + static_cast<double>(st.st_mtim.tv_nsec) / 1e9;
}

std::string read_existing(std::string_view system_path) {
  std::optional<std::string> text = files::read(system_path);
  // Only a missing file arrives here as nothing; an existing empty one yields an empty string.
  if (!text) {
    throw std::runtime_error("[Errno 2] No such file or directory: '" + std::string(system_path) +
                             "'");
  }
  return *text;
}

int64_t read_whole_number(std::string_view text) {
  std::string trimmed = pytext::strip(text);
  if (trimmed.empty()) return 0;
  std::optional<int64_t> value = pytext::to_int(trimmed);
  if (!value) {
    // Undecodable bytes are replaced first, so the message is valid text whatever the file held.
    throw std::runtime_error("invalid literal for int() with base 10: " +
                             pytext::repr_str(pytext::decode_replace(trimmed)));
  }
  return *value;
}

}  // namespace tarvo::l2tp_cisco
