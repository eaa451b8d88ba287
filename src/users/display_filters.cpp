/*
 * Turns byte counts into short texts and loosely typed values into JSON that templates can use.
 * The byte functions share two_decimals for rounding and trimming: format_bytes picks the unit by
 * size, while format_in_unit is told the unit. traffic_figures chooses between the two by whether
 * a positive limit exists. Nothing is kept between calls.
 */
#include "users/display_filters.hpp"

#include <cmath>
#include <cstdio>
#include <stdexcept>

#include "base/pytext.hpp"

namespace tarvo::users {
namespace {

constexpr double TB = 1099511627776.0;
constexpr const char* UNITS[] = {"B", "KB", "MB", "GB"};

// Two decimals of the exact binary value (printf rounds it to nearest, an exact tie to even),
// trailing zeros removed.
std::string two_decimals(double value) {
  // The largest double has 309 digits before the point; with sign, point, two decimals and the
  // terminator that is 314 characters, so 512 does not cut the text.
  char text[512];
  std::snprintf(text, sizeof text, "%.2f", value);
  return trim_trailing_zeros(text);
}

}  // namespace

std::string trim_trailing_zeros(std::string_view formatted_num) {
  // Without this return "100" would lose its zeros and become "1".
  if (formatted_num.find('.') == std::string_view::npos) return std::string(formatted_num);
  std::string_view kept = formatted_num.substr(0, formatted_num.find_last_not_of('0') + 1);
  if (kept.ends_with('.')) kept.remove_suffix(1);
  return std::string(kept);
}

std::string format_bytes(double bytes_val) {
  if (bytes_val == 0) return "0 B";
  double value = bytes_val;
  // Tested before the loop: 1073741824000 bytes give 0.9765625, shown as "0.98 TB", while one byte
  // less is shown as "1000 GB".
  if (value >= FORMAT_BYTES_TB_FROM) return two_decimals(value / TB) + " TB";
  int unit = 0;
  // A negative value fails the first condition and stays in bytes. The limit of 3 keeps the index
  // inside UNITS.
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    ++unit;
  }
  if (unit > 0) return two_decimals(value) + " " + UNITS[unit];
  // NaN and negative infinity get this far; positive infinity has already left through the TB
  // branch.
  if (!std::isfinite(value)) {
    throw std::invalid_argument("format_bytes: no whole number of bytes in " +
                                pytext::float_repr(value));
  }
  // The whole bytes toward zero, written out in full (a double beyond 2^53 is whole already).
  double whole = std::trunc(value);
  // Catches fractions such as -0.5, which truncate to negative zero and would print as "-0".
  if (whole == 0) return "0 B";
  char text[512];
  std::snprintf(text, sizeof text, "%.0f", whole);
  return std::string(text) + " B";
}

std::string format_in_unit(double bytes_val, std::string_view unit) {
  const bool mb = unit == "MB";
  std::string shown = two_decimals(bytes_val / (mb ? 1048576.0 : 1073741824.0));
  const char* name = mb ? " MB" : " GB";
  // One mebibyte shown in GB is about 0.00098, which rounds to "0" and so becomes "< 0.01 GB";
  // exactly zero stays "0 GB".
  if (bytes_val > 0 && (shown == "0" || shown == "-0")) return std::string("< 0.01") + name;
  return shown + name;
}

TrafficFigures traffic_figures(const pyjson::Json& total_traffic, const pyjson::Json& data_limit,
                               const pyjson::Json& data_limit_unit) {
  const double used = total_traffic.is_number() ? total_traffic.get<double>() : 0.0;
  const double limit = data_limit.is_number() ? data_limit.get<double>() : 0.0;
  // Written as a negation so that NaN also counts as no limit.
  if (!(limit > 0)) return {format_bytes(used), "Unlimited", ""};
  const std::string unit = data_limit_unit.is_string() && data_limit_unit == "MB" ? "MB" : "GB";
  // The used amount is in bytes and gets converted; the limit is already a number of units. With
  // 6442450944 used and a limit of 5 in GB the result is "6 GB", "5 GB" and "GB".
  return {format_in_unit(used, unit), two_decimals(limit) + " " + unit, unit};
}

std::string format_bytes(const pyjson::Json& bytes_val) {
  if (bytes_val.is_null()) return "0 B";
  if (bytes_val.is_boolean()) return format_bytes(bytes_val.get<bool>() ? 1.0 : 0.0);
  if (!bytes_val.is_number()) {
    throw std::invalid_argument("format_bytes: not a number: " + pytext::repr(bytes_val));
  }
  return format_bytes(bytes_val.get<double>());
}

pyjson::Json from_json_filter(const pyjson::Json& value) {
  if (!pytext::truthy(value) || !value.is_string()) return pyjson::Json::array();
  try {
    pyjson::Json parsed = pyjson::loads(value.get<std::string>());
    return parsed.is_array() ? parsed : pyjson::Json::array();
  } catch (const std::exception&) {
    return pyjson::Json::array();
  }
}

pyjson::Json rendered_value(const std::string& rendered) {
  std::string text = pytext::strip(rendered);
  if (text.empty()) return nullptr;
  // The integer is tried first, so "5" stays a whole number and "5.5" falls through to the float.
  if (auto whole = pytext::to_int(text)) return *whole;
  if (auto number = pytext::to_float(text)) return *number;
  return text;
}

}  // namespace tarvo::users
