#include "core/model/stored_json.hpp"

#include "base/log.hpp"
#include "db/unreadable.hpp"

namespace tarvo::core {
namespace {

using pyjson::Json;

// "a list", "an object", "a number"... for the log line.
std::string kind_of(const Json& value) {
  if (value.is_array()) return "a list";
  if (value.is_object()) return "an object";
  if (value.is_string()) return "a text";
  if (value.is_boolean()) return "a boolean";
  if (value.is_null()) return "null";
  return "a number";
}

void name_setting(std::string_view key, const Json& value, std::string_view wanted,
                  std::string_view read_as) {
  log::warning_once("settings\n" + std::string(key) + "\n" + kind_of(value),
                    "The settings' " + std::string(key) + " holds " + kind_of(value) + ", not " +
                        std::string(wanted) + "; it is read as " + std::string(read_as));
}

const Json& settings_member(const Json& settings, std::string_view key, bool list) {
  static const Json no_list = Json::array();
  static const Json no_object = Json::object();
  const Json& none = list ? no_list : no_object;
  if (!settings.is_object()) return none;
  auto it = settings.find(std::string(key));
  if (it == settings.end() || it->is_null()) return none;
  if (list ? it->is_array() : it->is_object()) return *it;
  name_setting(key, *it, list ? "a list" : "an object", list ? "an empty list" : "an empty object");
  return none;
}

}  // namespace

std::optional<Json> stored_json(const StoredPlace& at, const std::optional<std::string>& text) {
  if (!text || text->empty()) return std::nullopt;
  try {
    return pyjson::loads(*text);
  } catch (const pyjson::ParseError&) {
    db::name_read_as(at.table, at.id, at.name, at.column, *text, "JSON", "nothing");
    return std::nullopt;
  }
}

Json stored_list(const StoredPlace& at, const std::optional<std::string>& text) {
  if (!text || text->empty()) return Json::array();
  try {
    Json value = pyjson::loads(*text);
    if (value.is_array()) return value;
  } catch (const pyjson::ParseError&) {
  }
  db::name_read_as(at.table, at.id, at.name, at.column, *text, "a JSON list", "an empty list");
  return Json::array();
}

const Json& settings_list(const Json& settings, std::string_view key) {
  return settings_member(settings, key, true);
}

const Json& settings_object(const Json& settings, std::string_view key) {
  return settings_member(settings, key, false);
}

void name_passed_over_setting(std::string_view key, const Json& entry, std::string_view why) {
  std::string text = pyjson::dumps(entry);
  if (text.size() > 80) text = text.substr(0, 77) + "...";
  const std::string shown = log::shown(text);
  log::warning_once("settings entry\n" + std::string(key) + "\n" + shown,
                    "The settings' " + std::string(key) + " holds an entry " + std::string(why) +
                        ", " + shown + "; it is passed over");
}

}  // namespace tarvo::core
