/*
 * Turns stored or typed values into amounts, flags, byte counts and day counts. The limit check
 * builds on user_data_limit_bytes, so both agree on which limits count. Unusable limits and dates
 * come back as nothing or 0 instead of an exception.
 */
#include "users/value_parsers.hpp"

#include <cmath>
#include <stdexcept>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "users/status.hpp"

namespace tarvo::users {
namespace {

// 2^63: the first byte count a signed 64-bit counter cannot hold.
constexpr double INT64_BOUND = 9223372036854775808.0;

}  // namespace

double parse_decimal_amount(const pyjson::Json& value_str) {
  return parse_decimal_limit(value_str).value_or(0.0);
}

bool truthy_value(const pyjson::Json& value) {
  if (value.is_boolean()) return value.get<bool>();
  std::string word = pytext::lower(pytext::strip(pytext::str(value)));
  return word == "1" || word == "true" || word == "yes" || word == "on";
}

std::optional<int64_t> user_data_limit_bytes(const core::User* user) {
  if (!user || !user->data_limit) return std::nullopt;
  double limit = *user->data_limit;
  if (!std::isfinite(limit) || limit <= 0) return std::nullopt;
  std::string unit = pytext::upper(pytext::strip(user->data_limit_unit.value_or("")));
  double bytes =
      std::trunc(limit * static_cast<double>(unit == "MB" ? BYTES_PER_MB : BYTES_PER_GB));
  // A finite limit can still overflow to infinity when multiplied; this test catches that too,
  // before a cast that would be undefined.
  if (!(bytes < INT64_BOUND)) return std::nullopt;
  return static_cast<int64_t>(bytes);
}

bool user_is_data_limited_now(const core::User* user) {
  std::optional<int64_t> limit = user_data_limit_bytes(user);
  // A tiny limit can truncate to 0 bytes, and without this test a user with no traffic would
  // already be over it.
  if (!limit || *limit == 0) return false;
  // The sum of two 64-bit counters may not fit 64 bits, so it is made in 128.
  __int128 used = static_cast<__int128>(user->download_bytes.value_or(0)) +
                  static_cast<__int128>(user->upload_bytes.value_or(0));
  return used >= *limit;
}

int64_t calculate_inclusive_days_left(const std::optional<std::string>& expiry_date_str) {
  if (!expiry_date_str || expiry_date_str->empty()) return 0;
  try {
    std::optional<timeutil::DateTime> expiry =
        timeutil::strptime(*expiry_date_str, timeutil::FMT_DATE);
    if (!expiry) return 0;
    int64_t days = timeutil::diff_days(expiry->date(), timeutil::today());
    // An expiry today gives a difference of 0 and returns 1; tomorrow returns 2.
    return days < 0 ? 0 : days + 1;
  } catch (const std::exception&) {
    return 0;
  }
}

}  // namespace tarvo::users
