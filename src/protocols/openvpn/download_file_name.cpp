#include "protocols/openvpn/download_file_name.hpp"

#include <algorithm>
#include <exception>
#include <stdexcept>
#include <string_view>

#include "base/log.hpp"
#include "base/pytext.hpp"

namespace tarvo::openvpn {
namespace {

using pyjson::Json;

constexpr std::string_view FORBIDDEN = "\\/*:?\"<>|";

// A part value as the name shows it: text as it is, nothing for null, else Python's str().
std::string value_text(const Json& value) {
  if (value.is_string()) return value.get<std::string>();
  if (value.is_null()) return "";
  return pytext::str(value);
}

std::string username_or_fallback(const Json& values) {
  if (values.is_object()) {
    auto it = values.find("username");
    if (it != values.end()) return value_text(*it);
  }
  return FALLBACK_FILE_NAME;
}

const Json& member(const Json& part, const char* key) {
  static const Json none;
  auto it = part.find(key);
  return it == part.end() ? none : *it;
}

std::string joined_parts(const Json& format, const Json& values) {
  if (!format.is_array()) throw std::runtime_error("the file-name format is not a list");
  std::string name;
  for (const Json& part : format) {
    if (!part.is_object()) throw std::runtime_error("a file-name part is not an object");
    const Json& type = member(part, "type");
    const Json& value = member(part, "value");
    if (type == "tag") {
      if (value.is_array() || value.is_object()) {
        throw std::runtime_error("a file-name tag is not a name: " + pytext::repr(value));
      }
      if (!value.is_string() || !values.is_object()) continue;
      auto found = values.find(value.get<std::string>());
      if (found != values.end()) name += value_text(*found);
    } else if (type == "static") {
      name += value_text(value);
    }
  }
  return name;
}

}  // namespace

Json filename_format(const Json& settings) {
  auto it = settings.find(FILENAME_FORMAT_KEY);
  return it == settings.end() ? Json::array() : *it;
}

std::string generate_dynamic_filename(const Json& format, const Json& values) {
  try {
    std::string name = joined_parts(format, values);
    if (name.empty()) name = username_or_fallback(values);
    std::erase_if(name, [](char c) { return FORBIDDEN.find(c) != std::string_view::npos; });
    if (name.empty()) name = FALLBACK_FILE_NAME;
    return name + PROFILE_EXTENSION;
  } catch (const std::exception& e) {
    log::write_exception(log::Level::error,
                         std::string("Error in _generate_dynamic_filename: ") + e.what(), e);
    return username_or_fallback(values) + PROFILE_EXTENSION;
  }
}

}  // namespace tarvo::openvpn
