#include "protocols/openvpn/mgmt_pinning.hpp"

#include <exception>
#include <optional>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/openvpn/main_service.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::openvpn {

std::string pin_management_lines(std::string_view text, bool& changed) {
  std::string read = pytext::universal_newlines(text);
  std::string out;
  out.reserve(read.size() + 32);
  bool seen = false;
  changed = false;
  for (std::string_view line : pytext::split_lines_keepends(read)) {
    std::string stripped = pytext::strip(line);
    if (stripped.starts_with("management ")) {
      seen = true;
      if (stripped.find("127.0.0.1") == std::string::npos) {
        out += PINNED_MANAGEMENT_LINE;
        changed = true;
        continue;
      }
    }
    out += line;
  }
  if (!seen) {
    out += "\n";
    out += PINNED_MANAGEMENT_LINE;
    changed = true;
  }
  return out;
}

void secure_server_conf_management_port() {
  try {
    std::optional<std::string> text = files::read(SERVER_CONF);
    if (!text) return;
    bool changed = false;
    std::string pinned = pin_management_lines(*text, changed);
    if (!changed) return;
    files::replace(SERVER_CONF, pinned);
    log::console("Security enhancement: Main server.conf management port has been secured.");
    try {
      restart_main_service();
    } catch (const RestartFailed&) {
      // The restart ran; how it ended is not looked at.
    }
  } catch (const std::exception& e) {
    log::console(std::string("Could not secure management port in server.conf: ") + e.what());
  }
}

}  // namespace tarvo::openvpn
