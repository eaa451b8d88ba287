#include "web/sub_admins/body.hpp"

#include <limits>
#include <stdexcept>
#include <vector>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "web/request/field_error.hpp"
#include "web/request/field_kinds.hpp"

namespace tarvo::web {

using pyjson::Json;

namespace {

// Optional blanks, an optional sign, ASCII digits, optional blanks.
std::optional<int64_t> whole_decimal_text(const std::string& text) {
  std::string inner = pytext::strip(text);
  std::string_view digits = inner;
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (!pytext::is_ascii_digits(digits)) return std::nullopt;
  return pytext::to_int(inner);
}

}  // namespace

std::string cleaned_name_list_text(const Json& value, bool drop_wg1) {
  Json cleaned = Json::array();
  if (pytext::truthy(value) && value.is_array()) {
    for (const Json& item : value) {
      std::string text = pytext::strip(pytext::str(item));
      if (text.empty() || (drop_wg1 && text == "wg1")) continue;
      cleaned.push_back(std::move(text));
    }
  }
  return pyjson::dumps(cleaned);
}

std::optional<int> users_limit_value(const Json& value) {
  if (value.is_null()) return std::nullopt;
  std::optional<int64_t> number;
  if (value.is_number_integer()) number = value.get<int64_t>();
  if (value.is_string()) number = whole_decimal_text(value.get<std::string>());
  if (!number)
    throw std::invalid_argument("max_users_limit must be a whole number, not " +
                                pytext::repr(value));
  if (*number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
    throw std::invalid_argument("max_users_limit is out of range: " + std::to_string(*number));
  return static_cast<int>(*number);
}

double amount_value(const Json& value) {
  if (!pytext::truthy(value)) return 0.0;
  if (value.is_boolean()) return 1.0;
  if (value.is_number()) return value.get<double>();
  if (value.is_string()) {
    if (std::optional<double> number = pytext::to_float(value.get<std::string>())) return *number;
    throw std::invalid_argument("could not convert string to float: " + pytext::repr(value));
  }
  throw std::invalid_argument(std::string("float() argument must be a string or a real number, "
                                          "not '") +
                              pytext::type_name(value) + "'");
}

timeutil::DateTime expiry_day_value(const Json& value) {
  if (!value.is_string())
    throw std::invalid_argument(std::string("strptime() argument 1 must be str, not ") +
                                pytext::type_name(value));
  return timeutil::strptime_or_raise(value.get<std::string>(), timeutil::FMT_DATE);
}

bool column_flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  if (value.is_number() && (value.get<double>() == 0 || value.get<double>() == 1))
    return value.get<double>() == 1;
  throw std::invalid_argument("Not a boolean value: " + pytext::repr(value));
}

std::string password_hash_of(const Json& password) {
  if (!password.is_string())
    throw std::invalid_argument(std::string("'") + pytext::type_name(password) +
                                "' object has no attribute 'encode'");
  return crypto::generate_password_hash(password.get<std::string>());
}

std::optional<int> users_limit_field(const Json& value) {
  constexpr const char* kMustBe = "a whole number of users from 0 to 2147483647";
  std::optional<int> limit =
      field_reading("max_users_limit", kMustBe, [&] { return users_limit_value(value); });
  // Below 0 no count of users is within the limit: every creation would be refused and every
  // user of the account disabled by the quota sweep.
  if (limit && *limit < 0) refuse_field("max_users_limit", kMustBe);
  return limit;
}

double amount_value_field(const Json& value, std::string_view field) {
  return field_reading(field, "a number", [&] { return amount_value(value); });
}

timeutil::DateTime expiry_day_field(const Json& value) {
  return field_reading("expiry_date", "a day in the form YYYY-MM-DD",
                       [&] { return expiry_day_value(value); });
}

std::optional<std::string> column_text_field(const Json& value, std::string_view field) {
  return text_or_number_field(value, field);
}

bool column_flag_field(const Json& value, std::string_view field) {
  return field_reading(field, "true or false", [&] { return column_flag(value); });
}

std::string password_hash_field(const Json& password) {
  if (!password.is_string()) refuse_field("password", "text");
  return password_hash_of(password);
}

}  // namespace tarvo::web
