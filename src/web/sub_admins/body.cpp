/*
 * Turns values from JSON bodies and panel forms into what the sub_admin columns hold, or refuses
 * them with a reason. The plain readings throw std::invalid_argument; several field forms run one
 * of them inside field_reading(), which answers with the field's name and a fixed phrase instead,
 * while the two amounts refuse by field name directly. No state is kept besides the quota's upper
 * bound, worked out once.
 */
#include "web/sub_admins/body.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>
#include <vector>

#include "base/crypto.hpp"
#include "base/pytext.hpp"
#include "core/model/users.hpp"
#include "users/value_parsers.hpp"
#include "web/request/field_error.hpp"
#include "web/request/field_kinds.hpp"
#include "web/request/form_readings.hpp"

namespace tarvo::web {

using pyjson::Json;

namespace {

// Optional blanks, an optional sign, ASCII digits, optional blanks.
std::optional<int64_t> whole_decimal_text(const std::string& text) {
  std::string inner = pytext::strip(text);
  std::string_view digits = inner;
  // One sign at most is skipped for the digit check, while to_int() gets the text with its sign: "
  // -12 " is checked as "12" and read as -12, but "+-5" leaves "-5", which is not all digits, and
  // gives nothing.
  if (!digits.empty() && (digits.front() == '-' || digits.front() == '+')) digits.remove_prefix(1);
  if (!pytext::is_ascii_digits(digits)) return std::nullopt;
  return pytext::to_int(inner);
}

// A finite amount: 0 for null and the empty text, a JSON number or text that spells one (Python
// float()); nothing for anything else and for NaN and the infinities.
std::optional<double> finite_amount_of(const Json& value) {
  if (value.is_null() || value == "") return 0.0;
  std::optional<double> number;
  // A boolean or a list is neither a number nor text, so both tests pass it by and it ends as
  // nothing.
  if (value.is_number()) number = value.get<double>();
  if (value.is_string()) number = pytext::to_float(value.get_ref<const std::string&>());
  // NaN has to stop here, since a caller's range check would let it through: NaN < 0 is false.
  if (number && std::isfinite(*number)) return number;
  return std::nullopt;
}

// The largest quota its column keeps: NUMERIC(precision, scale) holds precision - scale digits
// before the point and scale digits after it.
double largest_quota() {
  // Worked out on the first call from the column's own definition, so a changed precision moves
  // the bound with it: 14 and 2 give 10^12 - 10^-2 = 999999999999.99. When the column is missing,
  // the throw leaves the static unset and the next call searches again.
  static const double largest = [] {
    for (const db::Column& column : core::sub_admin_table().columns) {
      if (column.name == "total_usage_quota_gb")
        return std::pow(10.0, column.precision - column.scale) - std::pow(10.0, -column.scale);
    }
    throw std::logic_error("the sub_admin table has no total_usage_quota_gb column");
  }();
  return largest;
}

}  // namespace

std::string cleaned_name_list_text(const Json& value, bool drop_wg1) {
  Json cleaned = Json::array();
  if (pytext::truthy(value) && value.is_array()) {
    for (const Json& item : value) {
      // Trimmed before both tests, so " wg1 " is dropped like "wg1". With drop_wg1, [" a ", "",
      // "wg1", 7] becomes the list of "a" and "7".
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
  // Checked while still 64 bits wide: 2147483648 is refused here, where the cast below would
  // change its value.
  if (*number < std::numeric_limits<int>::min() || *number > std::numeric_limits<int>::max())
    throw std::invalid_argument("max_users_limit is out of range: " + std::to_string(*number));
  return static_cast<int>(*number);
}

std::optional<std::string> sub_admin_name_value(std::string_view text) {
  std::string name = pytext::strip(text);
  if (name.empty()) return std::nullopt;
  check_text_length("username", name, SUB_ADMIN_NAME_LENGTH);
  return name;
}

double price_per_gb_field(const Json& value) {
  std::optional<double> price = finite_amount_of(value);
  // Relies on refuse_field() throwing, as the price is dereferenced right after. -0 is not below
  // 0, so it passes this check and is turned into plain 0 on return.
  if (!price || *price < 0) refuse_field("price_per_gb", "a number of 0 or more");
  return *price == 0 ? 0.0 : *price;  // -0 is 0
}

double wallet_balance_field(const Json& value) {
  std::optional<double> balance = finite_amount_of(value);
  // Unlike a price, a balance may be negative; only a value that is no finite number is refused.
  if (!balance) refuse_field("wallet_balance", "a number");
  return *balance == 0 ? 0.0 : *balance;
}

std::optional<double> quota_value(const Json& value) {
  return users::parse_decimal_limit(value, largest_quota());
}

timeutil::DateTime expiry_day_value(const Json& value) {
  if (!value.is_string())
    throw std::invalid_argument(std::string("strptime() argument 1 must be str, not ") +
                                pytext::type_name(value));
  return timeutil::strptime_or_raise(value.get<std::string>(), timeutil::FMT_DATE);
}

bool column_flag(const Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  // Compared as a double, so 1.0 counts as 1. Any other number, such as 2, and the text "1" fall
  // through to the throw.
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
  // An empty result means no limit and passes the check below; -1 is a valid whole number for
  // users_limit_value() and is refused only by that check.
  std::optional<int> limit =
      field_reading("max_users_limit", kMustBe, [&] { return users_limit_value(value); });
  // Below 0 no count of users is within the limit: every creation would be refused and every
  // user of the account disabled by the quota sweep.
  if (limit && *limit < 0) refuse_field("max_users_limit", kMustBe);
  return limit;
}

std::string sub_admin_name_field(const Json& value) {
  constexpr const char* kMustBe = "a name of 1 to 80 characters";
  if (!value.is_string()) refuse_field("username", "text");
  std::optional<std::string> name = field_reading("username", kMustBe, [&] {
    return sub_admin_name_value(value.get_ref<const std::string&>());
  });
  // A blank name comes back as nothing rather than as an exception, so field_reading() does not
  // catch it and it needs its own refusal. A name over 80 characters has already been refused
  // inside the reading.
  if (!name) refuse_field("username", kMustBe);
  return *name;
}

std::optional<double> quota_field(const Json& value) {
  // The same bound as in quota_value(), so the API and the forms accept the same largest quota.
  return decimal_limit_field(value, "total_usage_quota_gb", largest_quota());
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
  // Tested before password_hash_of(), whose own message for a wrong type does not name the field.
  if (!password.is_string()) refuse_field("password", "text");
  return password_hash_of(password);
}

}  // namespace tarvo::web
