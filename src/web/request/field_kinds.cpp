#include "web/request/field_kinds.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "core/model/servers.hpp"
#include "users/value_parsers.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::web {
namespace {

constexpr int64_t kColumnMax = std::numeric_limits<int>::max();

// One node id as the stored list writes them: a whole number of 0 or more, or decimal digits,
// several joined by ","; the ids read are added to `ids`.
bool read_node_id(const pyjson::Json& value, std::vector<int64_t>& ids) {
  if (value.is_number_unsigned()) {
    ids.push_back(static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX)));
    return true;
  }
  if (value.is_number_integer()) {
    if (value.get<int64_t>() < 0) return false;
    ids.push_back(value.get<int64_t>());
    return true;
  }
  if (!value.is_string()) return false;
  const std::string text = pytext::strip(value.get<std::string>());
  if (text.empty()) return true;  // dropped when the list is stored
  std::string_view rest = text;
  while (true) {
    const size_t comma = rest.find(',');
    const std::string_view piece = rest.substr(0, comma);
    if (!pytext::isdecimal(piece)) return false;
    std::optional<int64_t> id = pytext::to_int(piece);
    if (!id) return false;  // beyond any id
    ids.push_back(*id);
    if (comma == std::string_view::npos) return true;
    rest.remove_prefix(comma + 1);
  }
}

// The field's name in place of the leading "Value" of a decimal limit's refusal.
std::string named_refusal(std::string_view field, std::string_view message) {
  constexpr std::string_view kValue = "Value";
  if (message.starts_with(kValue)) message.remove_prefix(kValue.size());
  return std::string(field) + std::string(message);
}

}  // namespace

std::optional<std::string> text_or_number_field(const pyjson::Json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  if (value.is_string()) return value.get<std::string>();
  if (value.is_number()) return pytext::str(value);
  refuse_field(field, "text");
}

bool switch_field(const pyjson::Json& value, std::string_view field) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_null()) return false;
  if (value.is_number() && (value == 0 || value == 1)) return value == 1;
  if (value.is_string()) {
    const std::string word = pytext::lower(pytext::strip(value.get<std::string>()));
    for (const char* on : {"1", "true", "yes", "on"}) {
      if (word == on) return true;
    }
    for (const char* off : {"", "0", "false", "no", "off"}) {
      if (word == off) return false;
    }
  }
  refuse_field(field, "true or false");
}

void check_switch_field(const pyjson::Json& value, std::string_view field) {
  switch_field(value, field);
}

std::optional<int64_t> whole_number_of(const pyjson::Json& value) {
  if (value.is_boolean() || value.is_null()) return std::nullopt;
  if (value.is_number_float()) {
    const double number = value.get<double>();
    if (!std::isfinite(number) || std::trunc(number) != number) return std::nullopt;
  }
  if (!value.is_number() && !value.is_string()) return std::nullopt;
  return pytext::int_of(value);
}

int64_t count_field(const pyjson::Json& value, std::string_view field, std::string_view must_be) {
  std::optional<int64_t> number = whole_number_of(value);
  if (!number) refuse_field(field, must_be);
  return *number;
}

std::optional<int> column_number_field(const pyjson::Json& value, std::string_view field) {
  if (value.is_null()) return std::nullopt;
  std::optional<int64_t> number;
  if (value.is_number_unsigned()) {
    number = static_cast<int64_t>(std::min<uint64_t>(value.get<uint64_t>(), INT64_MAX));
  } else if (value.is_number_integer()) {
    number = value.get<int64_t>();
  } else if (value.is_number_float()) {
    number = whole_number_of(value);  // 443.0 is 443; a fraction none
  } else if (value.is_string()) {
    const std::string& text = value.get_ref<const std::string&>();
    if (text.empty()) return std::nullopt;
    if (pytext::isdecimal(text)) number = pytext::to_int(text).value_or(INT64_MAX);
  }
  if (!number || *number < 0 || *number > kColumnMax) {
    refuse_field(field, "a whole number from 0 to 2147483647, or empty");
  }
  return static_cast<int>(*number);
}

std::string port_text_field(const pyjson::Json& value, std::string_view field) {
  constexpr std::string_view kMustBe = "a port number (a whole number from 0 to 2147483647)";
  if (value.is_null() || value == "") refuse_field(field, kMustBe);
  try {
    return std::to_string(column_number_field(value, field).value());
  } catch (const FieldError&) {
    refuse_field(field, kMustBe);
  }
}

void check_day_field(const pyjson::Json& value, std::string_view field) {
  if (value.is_null()) return;
  if (value.is_string()) {
    const std::string text = pytext::strip(value.get<std::string>());
    if (text.empty() || timeutil::strptime(text, timeutil::FMT_DATE)) return;
  }
  refuse_field(field, "a day in the form YYYY-MM-DD, or empty");
}

std::vector<int64_t> node_ids_field(const pyjson::Json& value, std::string_view field) {
  std::vector<int64_t> ids;
  if (!pytext::truthy(value) && !value.is_object()) return ids;
  bool valid = true;
  if (value.is_array()) {
    for (const pyjson::Json& entry : value) valid = valid && read_node_id(entry, ids);
  } else {
    valid = read_node_id(value, ids);
  }
  if (!valid) refuse_field(field, "a list of node ids");
  return ids;
}

void check_node_ids_field(const pyjson::Json& value, std::string_view field) {
  node_ids_field(value, field);
}

void refuse_unknown_nodes(db::UnitOfWork& uow, const std::vector<int64_t>& ids,
                          std::string_view field) {
  for (int64_t id : ids) {
    if (!core::nodes().get(uow, id)) {
      refuse_field(field, "a list of node ids: no node has the id " + std::to_string(id));
    }
  }
}

void check_name_list_field(const pyjson::Json& value, std::string_view field) {
  bool valid = value.is_null() || value.is_array();
  if (value.is_array()) {
    for (const pyjson::Json& entry : value) {
      valid = valid && (entry.is_string() || entry.is_number_integer());
    }
  }
  if (!valid) refuse_field(field, "a list of names");
}

pyjson::Json server_keys_field(const pyjson::Json& value, std::string_view field) {
  if (value.is_null()) return pyjson::Json::array();
  bool valid = value.is_array();
  if (valid) {
    for (const pyjson::Json& entry : value) valid = valid && entry.is_string();
  }
  if (!valid) refuse_field(field, "a list of server keys");
  return value;
}

std::optional<double> decimal_limit_field(const pyjson::Json& value, std::string_view field,
                                          std::optional<double> largest) {
  try {
    return users::parse_decimal_limit(value, largest);
  } catch (const std::invalid_argument& e) {
    throw FieldError(std::string(field), named_refusal(field, e.what()));
  }
}

}  // namespace tarvo::web
