/*
 * Turns a user record into a traffic bar: a rounded percentage of the data limit and two colours
 * mixed for it. get_usage_bar_info picks out the members it needs, settles the no-limit case
 * first, then brings limit and traffic to bytes and hands the percentage to interpolate once per
 * palette. Both colours therefore follow the rounded percentage, not the exact share.
 */
#include "users/usage_bar.hpp"

#include <array>
#include <charconv>
#include <stdexcept>
#include <string>
#include <string_view>

#include "base/pyround.hpp"
#include "base/pytext.hpp"

namespace tarvo::users {
namespace {

using pyjson::Json;
using Rgb = std::array<int, 3>;

constexpr Rgb kOk{74, 222, 128}, kWarn{251, 191, 36}, kBad{248, 113, 113};
constexpr Rgb kOkLight{22, 163, 74}, kWarnLight{234, 88, 12}, kBadLight{220, 38, 38};

// A missing member counts as empty, like null, 0, false and "". The text "0" does not, so as a
// limit it goes on to to_float.
bool empty_value(const Json* value) {
  if (!value || value->is_null()) return true;
  if (value->is_string()) return value->get_ref<const std::string&>().empty();
  if (value->is_number()) return value->get<double>() == 0;
  if (value->is_boolean()) return !value->get<bool>();
  return false;
}

// float() of a number or of decimal text.
double to_float(const Json& value, const char* what) {
  if (value.is_number()) return value.get<double>();
  if (value.is_boolean()) return value.get<bool>() ? 1 : 0;
  if (value.is_string()) {
    if (auto number = pytext::to_float(value.get_ref<const std::string&>())) return *number;
  }
  throw std::invalid_argument(std::string("could not convert ") + what + " to float");
}

// Up to 50 the colour runs from ok to warn, above that from warn to bad. For 25 in the dark
// palette t is 0.5, the first channel is 74 + 177 * 0.5 = 162.5, halves round to even, and the
// text is "162,206,82".
std::string interpolate(int64_t pct, const Rgb& ok, const Rgb& warn, const Rgb& bad) {
  double t = pct <= 50 ? pct / 50.0 : (pct - 50) / 50.0;
  const Rgb& from = pct <= 50 ? ok : warn;
  const Rgb& to = pct <= 50 ? warn : bad;
  // Three channels of at most three digits and two commas take 11 characters, so 16 are enough.
  char text[16];
  char* at = text;
  for (size_t i = 0; i < 3; ++i) {
    if (i) *at++ = ',';
    at = std::to_chars(at, text + sizeof text,
                       pytext::round_half_even(from[i] + (to[i] - from[i]) * t))
             .ptr;
  }
  return std::string(text, at);
}

// Built member by member: a JSON initializer list copies every value once more.
Json bar(bool unlimited, int64_t pct, std::string color, std::string color_light) {
  Json out(Json::value_t::object);
  out.get_ref<Json::object_t&>().reserve(4);
  out.emplace("unlimited", unlimited);
  out.emplace("pct", pct);
  out.emplace("color", std::move(color));
  out.emplace("color_light", std::move(color_light));
  return out;
}

}  // namespace

Json get_usage_bar_info(const Json& user_data) {
  // The three members in one pass (a record has a few dozen; a lookup each compares keys).
  const Json* limit = nullptr;
  const Json* unit = nullptr;
  const Json* traffic = nullptr;
  if (user_data.is_object()) {
    for (const auto& [key, value] : user_data.get_ref<const Json::object_t&>()) {
      if (key == std::string_view("data_limit")) {
        limit = &value;
      } else if (key == std::string_view("data_limit_unit")) {
        unit = &value;
      } else if (key == std::string_view("total_traffic")) {
        traffic = &value;
      }
    }
  }
  if (empty_value(limit)) {
    return {
        {"unlimited", true}, {"pct", 100}, {"color", "74,222,128"}, {"color_light", "22,163,74"}};
  }
  const bool mb = !empty_value(unit) && unit->is_string() && *unit == "MB";
  const double limit_bytes = to_float(*limit, "data_limit") * (mb ? 1048576.0 : 1073741824.0);
  const double used_bytes = empty_value(traffic) ? 0.0 : to_float(*traffic, "total_traffic");
  int64_t pct = 0;
  // A negative limit is not empty, so it gets this far and leaves pct at 0.
  if (limit_bytes > 0) {
    double share = used_bytes / limit_bytes * 100;
    // The cap comes before the rounding, so a huge share is never turned into an integer.
    pct = share >= 100 ? 100 : pytext::round_half_even(share);
  }
  return bar(false, pct, interpolate(pct, kOk, kWarn, kBad),
             interpolate(pct, kOkLight, kWarnLight, kBadLight));
}

}  // namespace tarvo::users
