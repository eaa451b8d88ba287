#include "protocols/openvpn/disconnect_hook.hpp"

#include <exception>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/own_files.hpp"
#include "base/pytext.hpp"
#include "core/session_end_hook.hpp"
#include "nodes/remote_write.hpp"

namespace tarvo::openvpn {
namespace {

constexpr const char* kServerDir = "/etc/openvpn/server";

// The first word of a configuration line, "" for a blank or comment line.
std::string_view directive(std::string_view line) {
  size_t from = line.find_first_not_of(" \t");
  if (from == std::string_view::npos || line[from] == '#' || line[from] == ';') return {};
  line.remove_prefix(from);
  return line.substr(0, line.find_first_of(" \t\r\n"));
}

// The level of a "script-security N" line; -1 when it names none.
int level_of(std::string_view line) {
  size_t at = line.find_first_of(" \t", line.find_first_not_of(" \t"));
  if (at == std::string_view::npos) return -1;
  std::string_view rest = line.substr(at);
  rest.remove_prefix(std::min(rest.size(), rest.find_first_not_of(" \t")));
  rest = rest.substr(0, rest.find_first_of(" \t\r\n"));
  std::optional<int64_t> n = pytext::is_ascii_digits(rest) ? pytext::to_int(rest) : std::nullopt;
  return n ? static_cast<int>(*n) : -1;
}

}  // namespace

std::string with_session_end_hook(std::string_view conf) {
  const std::string eol = conf.find("\r\n") != std::string_view::npos ? "\r\n" : "\n";
  std::string out;
  bool security = false, disconnect = false;
  for (std::string_view line : pytext::split_lines_keepends(conf)) {
    std::string_view word = directive(line);
    if (word == "script-security") {
      security = true;
      if (level_of(line) < 2) {
        out += "script-security 2";
        out += line.ends_with("\r\n") ? "\r\n" : (line.ends_with('\n') ? "\n" : "");
        continue;
      }
    }
    if (word == "client-disconnect") disconnect = true;
    out += line;
  }
  if (security && disconnect) return out;
  if (!out.empty() && !out.ends_with('\n')) out += eol;
  if (!security) out += "script-security 2" + eol;
  if (!disconnect) out += std::string("client-disconnect ") + core::OPENVPN_SESSION_END_HOOK + eol;
  return out;
}

std::string main_conf_with_session_end_hook(std::string_view conf) {
  core::put_session_end_hooks();
  return with_session_end_hook(conf);
}

std::string node_conf_write_command(const std::string& path, const std::string& conf) {
  return nodes::remote_write_command(path, conf, with_session_end_hook(conf),
                                     core::OPENVPN_SESSION_END_HOOK);
}

int add_session_end_hook_to_servers() {
  int changed = 0;
  try {
    // OpenVPN does not start when the script it names is missing.
    if (!files::read_own(core::OPENVPN_SESSION_END_HOOK, files::OWN_MARKER_LIMIT)) return 0;
    for (const std::string& name : files::list_dir(kServerDir, true)) {
      if (!name.ends_with(".conf")) continue;
      const std::string path = std::string(kServerDir) + "/" + name;
      if (core::add_session_end_hook_lines(path, with_session_end_hook)) {
        ++changed;
        log::info("{} now records the final figures of its sessions from its next restart",
                  log::shown(path));
      }
    }
  } catch (const std::exception& e) {
    log::warning("The OpenVPN servers' session end hook cannot be added: {}", e.what());
  }
  return changed;
}

}  // namespace tarvo::openvpn
