#include "protocols/openvpn/filename_format_setting.hpp"

#include <exception>
#include <stdexcept>

#include "base/log.hpp"
#include "base/pytext.hpp"
#include "core/settings.hpp"
#include "protocols/openvpn/download_file_name.hpp"

namespace tarvo::openvpn {

using pyjson::Json;

Json default_filename_format() {
  Json format = Json::array();
  format.push_back({{"type", "tag"}, {"value", "username"}});
  format.push_back({{"type", "static"}, {"value", "_"}});
  format.push_back({{"type", "tag"}, {"value", "server_name"}});
  return format;
}

void ensure_filename_format_exists() {
  try {
    core::update_settings([](Json& settings) {
      if (settings.contains(FILENAME_FORMAT_KEY)) return false;
      log::console("Migration: Adding 'ovpn_filename_format' to settings.json");
      settings[FILENAME_FORMAT_KEY] = default_filename_format();
      return true;
    });
  } catch (const std::exception& e) {
    log::error("Error in ensure_filename_format_exists: {}", e.what());
  }
}

std::optional<std::string> first_unknown_tag(const Json& format) {
  for (const Json& part : format) {
    if (!part.is_object()) throw std::runtime_error("a file-name part is not an object");
    auto type = part.find("type");
    if (type == part.end() || *type != "tag") continue;
    auto value = part.find("value");
    const Json shown = value == part.end() ? Json() : *value;
    bool known = false;
    for (const FilenameTag& tag : FILENAME_TAGS) known = known || shown == tag.value;
    if (!known) return shown.is_string() ? shown.get<std::string>() : pytext::str(shown);
  }
  return std::nullopt;
}

}  // namespace tarvo::openvpn
