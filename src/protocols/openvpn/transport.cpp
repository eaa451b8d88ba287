#include "protocols/openvpn/transport.hpp"

#include <exception>
#include <stdexcept>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "protocols/openvpn/main_service.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::openvpn {
namespace {

// Reads a file that must exist and writes `edit` of it back in one atomic step; the new file
// takes the owner and mode of the old one.
template <typename Edit>
void replace_existing(const std::string& path, Edit edit) {
  files::replace(path, edit(read_existing(path)));
}

}  // namespace

std::string get_current_protocol() {
  try {
    std::string text = read_existing(SERVER_CONF);
    if (!pytext::is_utf8(text))
      throw std::runtime_error("'utf-8' codec can't decode " + std::string(SERVER_CONF));
    for (std::string_view line : pytext::split_lines_keepends(text)) {
      if (stripped_starts_with(line, "proto ")) return split_words(line).at(1);
    }
  } catch (const std::exception& e) {
    log::console(std::string("Error reading OpenVPN protocol: ") + e.what());
  }
  return DEFAULT_TRANSPORT;
}

std::string switch_server_conf_transport(std::string_view text, const std::string& transport) {
  const bool udp = transport == "udp";
  bool exit_notify_seen = false;
  std::string out;
  for (std::string_view line : pytext::split_lines_keepends(text)) {
    if (stripped_starts_with(line, "proto ")) {
      out += "proto " + transport + "\n";
    } else if (stripped_starts_with(line, "explicit-exit-notify")) {
      exit_notify_seen = true;
      if (udp) out += "explicit-exit-notify\n";
    } else {
      out += line;
    }
  }
  if (udp && !exit_notify_seen) {
    // The added directive stands on a line of its own even after a last line without an end.
    if (!out.empty() && out.back() != '\n' && out.back() != '\r') out += "\n";
    out += "explicit-exit-notify\n";
  }
  return out;
}

std::string switch_client_transport(std::string_view text, const std::string& transport) {
  static const regex::Regex proto_line(R"(^proto \w+)", regex::MULTILINE);
  std::string replacement = "proto " + transport;
  return proto_line.sub(text, [&](const regex::Match&) { return replacement; });
}

std::pair<bool, std::string> update_openvpn_protocol(std::string_view new_protocol) {
  const std::string transport = pytext::lower(new_protocol);
  if (transport != "udp" && transport != "tcp") {
    return {false, "Protocol must be either UDP or TCP"};
  }
  try {
    replace_existing(SERVER_CONF, [&](std::string_view text) {
      return switch_server_conf_transport(text, transport);
    });
    auto client = [&](std::string_view text) { return switch_client_transport(text, transport); };
    replace_existing(CLIENT_COMMON, client);
    for (const std::string& path : stored_profile_paths()) replace_existing(path, client);
    restart_main_service();
    return {true, TRANSPORT_UPDATED_MESSAGE};
  } catch (const RestartFailed& e) {
    return {false, "Failed to restart OpenVPN service: " + restart_failure_words(e)};
  } catch (const std::exception& e) {
    return {false, std::string("Error updating OpenVPN protocol: ") + e.what()};
  }
}

}  // namespace tarvo::openvpn
