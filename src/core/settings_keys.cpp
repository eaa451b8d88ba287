#include "core/settings_keys.hpp"

#include <cmath>
#include <limits>

#include "base/pytext.hpp"

namespace tarvo::core {

using pyjson::Json;

Json setting(const Json& settings, std::string_view member, Json fallback) {
  if (!settings.is_object()) return fallback;
  auto it = settings.find(member);
  return it == settings.end() ? fallback : *it;
}

std::optional<Json> optional_setting(const Json& settings, std::string_view member) {
  Json value = setting(settings, member, nullptr);
  if (value.is_null()) return std::nullopt;
  return value;
}

std::string wg1_main_server_name(const Json& settings) {
  for (const char* member :
       {"wg1_main_name", "mother_ovpn_name", "main_name", "server_name", "wg1_name"}) {
    Json value = setting(settings, member, nullptr);
    if (!pytext::truthy(value)) continue;
    std::string name = pytext::strip(pytext::str(value));
    if (!name.empty()) return name;
  }
  return settings_fallback::WG1_MAIN_NAME;
}

int telegram_interval_hours(const Json& settings) {
  Json value = setting(setting(settings, "telegram", Json::object()), "interval_hours", nullptr);
  std::optional<double> hours;
  if (value.is_number_integer() || value.is_boolean() || value.is_number_float())
    hours = value.is_boolean() ? (value.get<bool>() ? 1.0 : 0.0) : value.get<double>();
  else if (value.is_string())
    if (auto n = pytext::to_int(value.get<std::string>())) hours = static_cast<double>(*n);
  if (!hours || !std::isfinite(*hours) || std::trunc(*hours) > std::numeric_limits<int>::max() ||
      std::trunc(*hours) < std::numeric_limits<int>::min())
    return settings_fallback::TELEGRAM_INTERVAL_HOURS;
  return static_cast<int>(std::trunc(*hours));
}

}  // namespace tarvo::core
