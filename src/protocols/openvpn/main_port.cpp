#include "protocols/openvpn/main_port.hpp"

#include <cerrno>
#include <exception>
#include <functional>
#include <optional>
#include <stdexcept>
#include <string>
#include <system_error>
#include <vector>

#include "base/files.hpp"
#include "base/line_field.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::openvpn {
namespace {

const regex::Regex& remote_line() {
  static const regex::Regex re(R"(remote\s+[\w\.-]+\s+\d+)");
  return re;
}

// An integer that int() reads but that does not fit in 64 bits: out of range like any other.
bool is_huge_integer(std::string_view text) {
  std::string digits = pytext::strip(text);
  if (!digits.empty() && (digits[0] == '+' || digits[0] == '-')) digits.erase(0, 1);
  std::erase(digits, '_');
  return pytext::isdecimal(digits) && pytext::to_float(text).has_value();
}

}  // namespace

std::string get_current_openvpn_port() {
  try {
    std::string text = read_existing(SERVER_CONF);
    for (std::string_view line : pytext::split_lines_keepends(text)) {
      if (!stripped_starts_with(line, "port ")) continue;
      std::vector<std::string> parts = split_words(line);
      if (parts.size() > 1) return parts[1];
    }
  } catch (const std::exception& e) {
    log::console(std::string("Error reading OpenVPN port: ") + e.what());
  }
  return DEFAULT_OPENVPN_PORT;
}

std::string rewrite_server_conf(std::string_view text, int64_t new_port) {
  std::string proto = "udp";
  bool exit_notify_seen = false;
  std::string out;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    if (stripped_starts_with(line, "proto ")) {
      std::vector<std::string> parts = split_words(line);
      proto = parts.size() > 1 ? pytext::lower(parts[1]) : "";
      out += line;
    } else if (stripped_starts_with(line, "port ")) {
      out += "port " + std::to_string(new_port) + "\n";
    } else if (stripped_starts_with(line, "explicit-exit-notify")) {
      exit_notify_seen = true;
      if (proto == "udp") out += "explicit-exit-notify\n";
    } else {
      out += line;
    }
  }
  if (proto == "udp" && !exit_notify_seen) {
    // The added directive stands on a line of its own even after a last line without an end.
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += "\n";
    out += "explicit-exit-notify\n";
  }
  return out;
}

void require_remote_host(std::string_view host, std::string_view port) {
  line_text::require_on_line(MAIN_SERVER_ROW, "domain", host, line_text::CLIENT_PROFILE);
  line_text::require_on_line(MAIN_SERVER_ROW, "port", port, line_text::CLIENT_PROFILE);
}

std::string rewrite_remote_lines(std::string_view text, std::string_view domain,
                                 std::string_view port) {
  require_remote_host(domain, port);
  // The replacement is literal text: nothing in the host or port is read as a group reference.
  std::string replacement = "remote " + std::string(domain) + " " + std::string(port);
  return remote_line().sub(text, [&](const regex::Match&) { return replacement; });
}

std::string rewrite_remote_lines(std::string_view text, const std::string& domain,
                                 int64_t new_port) {
  return rewrite_remote_lines(text, domain, std::to_string(new_port));
}

std::pair<bool, std::string> update_openvpn_port(int64_t new_port) {
  if (new_port < MIN_OPENVPN_PORT || new_port > MAX_OPENVPN_PORT) {
    return {false, "Port must be between 1024 and 65535"};
  }
  try {
    // The host every remote line is given is checked before any file changes.
    std::string domain = get_current_domain();
    require_remote_host(domain);
    rewrite_existing(SERVER_CONF,
                     [&](std::string_view text) { return rewrite_server_conf(text, new_port); });
    auto remotes = [&](std::string_view text) {
      return rewrite_remote_lines(text, domain, new_port);
    };
    rewrite_existing(CLIENT_COMMON, remotes);
    for (const std::string& path : stored_profile_paths()) rewrite_existing(path, remotes);
    restart_main_service();
    return {true, "OpenVPN port and protocol options updated successfully"};
  } catch (const RestartFailed& e) {
    return {false, "Failed to restart OpenVPN service: " + restart_failure_words(e)};
  } catch (const std::exception& e) {
    return {false, std::string("Error updating OpenVPN port: ") + e.what()};
  }
}

std::pair<bool, std::string> update_openvpn_port(std::string_view new_port) {
  std::optional<int64_t> port = pytext::to_int(new_port);
  if (!port && is_huge_integer(new_port)) return update_openvpn_port(MAX_OPENVPN_PORT + 1);
  if (!port) {
    return {false, "Error updating OpenVPN port: invalid literal for int() with base 10: " +
                       pytext::repr_str(new_port)};
  }
  return update_openvpn_port(*port);
}

}  // namespace tarvo::openvpn
