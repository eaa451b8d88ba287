#include "core/settings.hpp"

#include <exception>
#include <mutex>
#include <optional>
#include <string_view>

#include "base/files.hpp"
#include "base/log.hpp"

namespace tarvo::core {
namespace {

// Serialises every save of this process and every load-change-save around one.
std::mutex& save_lock() {
  static std::mutex lock;
  return lock;
}

bool blank(std::string_view text) {
  return text.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

[[noreturn]] void refuse(const std::string& why) {
  std::string message = std::string("Refusing to save settings over ") + SETTINGS_FILE + ": " + why;
  log::error("{}", message);
  throw SettingsError(message);
}

// The stored document for the database members, nullopt when there is no usable file (none,
// blank, or JSON that is not an object). Refuses when the file cannot be read or parsed.
std::optional<Json> stored_document() {
  std::optional<std::string> text;
  try {
    text = files::read(SETTINGS_FILE);
  } catch (const std::exception& e) {
    refuse(std::string("it cannot be read (") + e.what() + ")");
  }
  if (!text || blank(*text)) return std::nullopt;
  Json stored;
  try {
    stored = pyjson::loads(*text);
  } catch (const pyjson::ParseError& e) {
    refuse(std::string("it does not hold valid JSON (") + e.what() + ")");
  }
  if (!stored.is_object()) return std::nullopt;
  return stored;
}

void save_locked(Json& settings) {
  if (!settings.is_object()) throw std::invalid_argument("the settings document is not an object");
  if (auto stored = stored_document()) {
    for (const char* member : SETTINGS_DB_MEMBERS) {
      if (settings.contains(member)) continue;
      auto it = stored->find(member);
      if (it != stored->end()) settings[member] = *it;
    }
  }
  files::replace(SETTINGS_FILE, pyjson::dumps(settings), 0600);
}

}  // namespace

Json settings_defaults() {
  return Json{
      {"api_keys", Json::array()},         {"mother_ovpn_name", "main server"},
      {"subscription_domain", ""},         {"subscription_protocol", "http"},
      {"tunnel_profiles", Json::array()},  {"show_mother_main_config", true},
      {"cheater_ban_duration_minutes", 0}, {"enable_dynamic_zip", false},
      {"cisco_default_port", 4443},        {"calendar_system", "gregorian"},
  };
}

Json load_settings() {
  Json settings = Json::object();
  try {
    if (auto text = files::read(SETTINGS_FILE)) settings = pyjson::loads(*text);
  } catch (const std::exception&) {
    settings = Json::object();  // unreadable or not JSON: the defaults alone
  }
  if (!settings.is_object())
    throw SettingsError(std::string("The settings file ") + SETTINGS_FILE +
                        " does not hold a JSON object");
  Json defaults = settings_defaults();
  for (auto& [member, value] : defaults.items())
    if (!settings.contains(member)) settings[member] = std::move(value);
  return settings;
}

void save_settings(Json& settings) {
  std::lock_guard guard(save_lock());
  save_locked(settings);
}

void update_settings(const std::function<bool(Json& settings)>& change) {
  std::lock_guard guard(save_lock());
  Json settings = load_settings();
  if (change(settings)) save_locked(settings);
}

}  // namespace tarvo::core
