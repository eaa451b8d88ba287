#include "core/legacy_routes_cleanup.hpp"

#include <fcntl.h>
#include <glob.h>
#include <sys/stat.h>
#include <algorithm>

#include <filesystem>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/proc.hpp"

namespace tarvo::core {
namespace {

const std::string kOldName = "iran_routes_for_server.conf";
const std::string kKeptName = "iran_routes_for_server.routes";

// Lines with their ends, reading LF, CR LF and CR as a line end and keeping it as LF.
std::vector<std::string> split_lines(const std::string& text) {
  std::vector<std::string> lines;
  std::string line;
  for (size_t i = 0; i < text.size(); ++i) {
    char c = text[i];
    if (c == '\n' || c == '\r') {
      if (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') ++i;
      lines.push_back(line + "\n");
      line.clear();
    } else {
      line += c;
    }
  }
  if (!line.empty()) lines.push_back(line);
  return lines;
}

bool is_comment(const std::string& line) {
  size_t i = line.find_first_not_of(" \t\r\n\f\v");
  return i != std::string::npos && (line[i] == '#' || line[i] == ';');
}

bool is_referencing(const std::string& line) {
  return line.find(kOldName) != std::string::npos && !is_comment(line);
}

std::string replace_all(std::string s, const std::string& from, const std::string& to) {
  for (size_t pos = 0; (pos = s.find(from, pos)) != std::string::npos; pos += to.size()) {
    s.replace(pos, from.size(), to);
  }
  return s;
}

// Real paths matching a pattern, sorted by character code; names with a leading dot excluded.
std::vector<std::string> expand(const char* system_pattern) {
  std::string pattern = paths::real(system_pattern);
  glob_t g{};
  std::vector<std::string> out;
  if (::glob(pattern.c_str(), 0, nullptr, &g) == 0) {
    for (size_t i = 0; i < g.gl_pathc; ++i) out.emplace_back(g.gl_pathv[i]);
  }
  ::globfree(&g);
  std::sort(out.begin(), out.end());
  return out;
}

unsigned mode_of(const std::string& real_path) {
  struct stat st {};
  if (::stat(real_path.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), "cannot stat " + real_path);
  }
  return st.st_mode & 07777;
}

// Copies content, permission bits and timestamps.
void copy_with_times(const char* from, const char* to) {
  std::string real_from = paths::real(from);
  auto content = files::read(from);
  if (!content) throw std::runtime_error(std::string("No such file or directory: '") + from + "'");
  struct stat st {};
  if (::stat(real_from.c_str(), &st) != 0) {
    throw std::system_error(errno, std::generic_category(), std::string("cannot stat ") + from);
  }
  files::replace(to, *content, st.st_mode & 07777);
  struct timespec times[2] = {st.st_atim, st.st_mtim};
  if (::utimensat(AT_FDCWD, paths::real(to).c_str(), times, 0) != 0) {
    throw std::system_error(errno, std::generic_category(),
                            std::string("cannot set times of ") + to);
  }
}

void run_unit_command(const std::vector<std::string>& argv, double timeout) {
  auto result = proc::run(argv, {.timeout = timeout});
  // A non-zero status (an unknown unit, say) is not a failure; running out of time is.
  if (result.timed_out || !result.started) throw std::runtime_error(result.error);
}

}  // namespace

bool legacy_iran_routes_cleanup() {
  try {
    std::error_code ec;
    std::string legacy_real = paths::real(LEGACY_IRAN_ROUTES_PATH);
    if (!std::filesystem::exists(legacy_real, ec)) return false;

    struct Referencing {
      std::string real_path;
      std::vector<std::string> lines;
    };
    std::vector<Referencing> referencing;
    std::string legacy_abs = std::filesystem::absolute(legacy_real).lexically_normal().string();
    for (const char* pattern : LEGACY_IRAN_ROUTES_CONFIG_GLOBS) {
      for (const auto& path : expand(pattern)) {
        if (std::filesystem::absolute(path).lexically_normal().string() == legacy_abs) continue;
        std::optional<std::string> text;
        try {
          text = files::read_real(path);
        } catch (const std::system_error&) {
          continue;  // unreadable: keeps its reference
        }
        if (!text) continue;
        auto lines = split_lines(*text);
        for (const auto& line : lines) {
          if (is_referencing(line)) {
            referencing.push_back({path, lines});
            break;
          }
        }
      }
    }

    if (!referencing.empty()) {
      copy_with_times(LEGACY_IRAN_ROUTES_PATH, LEGACY_IRAN_ROUTES_KEPT_PATH);
      for (const auto& ref : referencing) {
        std::string content;
        for (const auto& line : ref.lines) {
          content += is_referencing(line) ? replace_all(line, kOldName, kKeptName) : line;
        }
        files::replace(paths::system_path(ref.real_path), content, mode_of(ref.real_path));
      }
    }

    run_unit_command({"systemctl", "stop", LEGACY_IRAN_ROUTES_UNIT}, 30);
    run_unit_command({"systemctl", "disable", LEGACY_IRAN_ROUTES_UNIT}, 30);
    if (!std::filesystem::remove(legacy_real, ec) && ec) {
      throw std::system_error(ec, "cannot delete " + std::string(LEGACY_IRAN_ROUTES_PATH));
    }
    run_unit_command({"systemctl", "daemon-reload"}, 60);
    run_unit_command({"systemctl", "reset-failed", LEGACY_IRAN_ROUTES_UNIT}, 30);
    log::info("legacy Iran routes service removed (still referenced by {} OpenVPN config(s))",
              referencing.size());
    return true;
  } catch (const std::exception& e) {
    log::error("legacy Iran routes cleanup failed: {}", e.what());
    return false;
  }
}

}  // namespace tarvo::core
