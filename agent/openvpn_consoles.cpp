/*
 * Reads OpenVPN server configuration texts line by line and builds from them the node's map of
 * console port to label. node_openvpn_consoles() starts from the main instance's entry, then hands
 * the text of each .conf file to openvpn_instance_info(), whose result adds an entry or overwrites
 * one. Nothing is kept between calls, so each call reads the folder again.
 */
#include "agent/openvpn_consoles.hpp"

#include <exception>
#include <optional>
#include <vector>

#include "base/files.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "protocols/openvpn/ports.hpp"
#include "protocols/openvpn/server_settings.hpp"

namespace tarvo::agent {
namespace {

std::optional<int> port_number(const std::string& word) {
  // The length is tested before the parse, so "000443" is refused for its six characters although
  // its value is in range.
  std::optional<int64_t> value = word.size() <= 5 ? pytext::to_int(word) : std::nullopt;
  if (!value || *value < 1 || *value > 65535) return std::nullopt;
  return static_cast<int>(*value);
}

// "udp", "tcp" or "" for the word of a proto line.
std::string transport(const std::string& word) {
  std::string lower = pytext::lower(word);
  for (const char* kind : {"udp", "tcp"}) {
    if (lower.starts_with(kind)) return kind;
  }
  return "";
}

}  // namespace

OpenvpnInstanceInfo openvpn_instance_info(std::string_view config_text) {
  OpenvpnInstanceInfo info;
  std::optional<int> public_port;
  std::string proto;
  size_t pos = 0;
  while (pos < config_text.size()) {
    size_t end = config_text.find('\n', pos);
    if (end == std::string_view::npos) end = config_text.size();
    std::vector<std::string> words = openvpn::split_words(config_text.substr(pos, end - pos));
    // Moved on before the checks below can skip the line, else a comment line would loop forever.
    pos = end + 1;
    if (words.size() < 2 || words[0].starts_with('#') || words[0].starts_with(';')) continue;
    if (words[0] == "management" && words.size() >= 3) {
      if (auto port = port_number(words[2])) info.management_port = *port;
    } else if (words[0] == "port") {
      // A later port line with an invalid number clears an earlier valid one, while an invalid
      // management port leaves the earlier value in place.
      public_port = port_number(words[1]);
    } else if (words[0] == "proto") {
      proto = transport(words[1]);
    }
  }
  // "port 1194" and "proto udp6" together give "1194/udp"; with only one of them the default label
  // stays.
  if (public_port && !proto.empty()) info.label = std::to_string(*public_port) + "/" + proto;
  return info;
}

std::map<int, std::string> node_openvpn_consoles() {
  std::map<int, std::string> consoles{{openvpn::MAIN_MANAGEMENT_PORT, OPENVPN_PLAIN_LABEL}};
  std::vector<std::string> names;
  try {
    names = files::list_dir(OPENVPN_SERVER_DIR, true);
  } catch (const std::exception& e) {
    log::warning("Cannot list {}: {}", OPENVPN_SERVER_DIR, e.what());
    return consoles;
  }
  for (const std::string& name : names) {
    if (!name.ends_with(".conf")) continue;
    std::string path = std::string(OPENVPN_SERVER_DIR) + "/" + name;
    try {
      std::optional<std::string> text = files::read(path);
      if (!text) continue;
      OpenvpnInstanceInfo info = openvpn_instance_info(*text);
      // Of two files that name the same console port, the one listed later gives the label.
      if (info.management_port != 0) consoles[info.management_port] = info.label;
    } catch (const std::exception& e) {
      log::warning("Cannot read {}: {}", log::shown(path), e.what());
    }
  }
  return consoles;
}

}  // namespace tarvo::agent
