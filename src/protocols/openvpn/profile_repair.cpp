#include "protocols/openvpn/profile_repair.hpp"

#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <exception>
#include <stdexcept>

#include "base/exec.hpp"
#include "base/files.hpp"
#include "base/log.hpp"
#include "base/paths.hpp"
#include "base/pytext.hpp"
#include "protocols/openvpn/paths.hpp"

namespace tarvo::openvpn {
namespace {

void repair_one(const std::string& path, const std::string& display_name) {
  struct stat info {};
  if (::stat(paths::real(path).c_str(), &info) != 0 || !S_ISREG(info.st_mode)) {
    throw std::runtime_error("not a regular file");
  }
  files::rewrite(path, [&](std::string_view text) {
    if (!pytext::is_utf8(text)) throw std::runtime_error("not UTF-8 text");
    return repaired_profile(text, display_name);
  });
}

}  // namespace

std::string profile_display_name(std::string_view entry_name) {
  std::size_t dot = entry_name.rfind('.');
  if (dot == std::string_view::npos) return std::string(entry_name);
  for (std::size_t i = 0; i < dot; ++i) {
    if (entry_name[i] != '.') return std::string(entry_name.substr(0, dot));
  }
  return std::string(entry_name);
}

std::string repaired_profile(std::string_view text, std::string_view display_name) {
  std::string read = pytext::universal_newlines(text);
  std::string out;
  out.reserve(read.size() + display_name.size() + 64);
  bool marker = false;
  for (std::string_view line : pytext::split_lines_keepends(read)) {
    if (line.find(FRIENDLY_NAME_SETTING) != std::string_view::npos) continue;
    if (line.find(PROFILE_MARKER) != std::string_view::npos) marker = true;
    out += line;
  }
  if (!out.empty() && out.back() != '\n') out += '\n';
  if (!marker) {
    out += PROFILE_MARKER;
    out += '\n';
  }
  out += FRIENDLY_NAME_SETTING;
  out += " \"";
  out += display_name;
  out += "\"\n";
  return out;
}

void batch_fix_existing_ovpn_files() {
  std::vector<std::string> names;
  try {
    names = files::list_dir(OVPN_FILES_DIR);
  } catch (const std::exception& e) {
    log::warning("Stored OpenVPN profiles not repaired: {}", e.what());
    return;
  }
  std::erase_if(names, [](const std::string& name) { return !name.ends_with(".ovpn"); });
  if (names.empty()) return;
  // Each rewrite waits for its fsync: a few threads keep the disk busy.
  std::atomic<std::size_t> next{0};
  auto work = [&] {
    for (std::size_t i = next++; i < names.size(); i = next++) {
      std::string path = std::string(OVPN_FILES_DIR) + "/" + names[i];
      try {
        repair_one(path, profile_display_name(names[i]));
      } catch (const std::exception& e) {
        log::warning("Stored OpenVPN profile {} skipped by the repair: {}", log::shown(path),
                     e.what());
      }
    }
  };
  exec::ThreadPool pool(std::min(PROFILE_REPAIR_THREADS, names.size()));
  for (std::size_t t = 0; t < pool.size(); ++t) pool.post(work);
  pool.shutdown();
}

}  // namespace tarvo::openvpn
