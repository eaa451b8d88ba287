#include "web/request/field_kinds.hpp"

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::web {
namespace {

// A whole number given as a JSON integer (a boolean is none).
bool is_whole_number(const pyjson::Json& value) {
  return value.is_number_integer();
}

// One node id as the stored list writes them: a whole number of 0 or more, or decimal digits,
// several joined by ",".
bool is_node_id(const pyjson::Json& value) {
  if (is_whole_number(value)) return value.is_number_unsigned() || value.get<int64_t>() >= 0;
  if (!value.is_string()) return false;
  const std::string text = pytext::strip(value.get<std::string>());
  if (text.empty()) return true;  // dropped when the list is stored
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    if (!pytext::isdecimal(rest.substr(0, comma))) return false;
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

}  // namespace

std::optional<std::string> text_or_number_field(const pyjson::Json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return pytext::str(value);
  refuse_field(field, "text");
}

void check_switch_field(const pyjson::Json& value, std::string_view field) {
  if (value.is_boolean() || value.is_null() || value.is_string()) return;
  if (value.is_number() && (value == 0 || value == 1)) return;
  refuse_field(field, "true or false");
}

void check_day_field(const pyjson::Json& value, std::string_view field) {
  if (value.is_null()) return;
  if (value.is_string()) {
    const std::string text = pytext::strip(value.get<std::string>());
    if (text.empty() || timeutil::strptime(text, timeutil::FMT_DATE)) return;
  }
  refuse_field(field, "a day in the form YYYY-MM-DD, or empty");
}

void check_node_ids_field(const pyjson::Json& value, std::string_view field) {
  if (!pytext::truthy(value) && !value.is_object()) return;
  bool valid = is_node_id(value);
  if (value.is_array()) {
    valid = true;
    for (const pyjson::Json& entry : value) valid = valid && is_node_id(entry);
  }
  if (!valid) refuse_field(field, "a list of node ids");
}

}  // namespace tarvo::web
