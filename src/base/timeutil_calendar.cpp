#include <chrono>
#include <cmath>
#include <stdexcept>

#include "base/timeutil.hpp"

namespace tarvo::timeutil {
namespace {

namespace chr = std::chrono;

constexpr int64_t MICROS_PER_DAY = 86400LL * 1000000;

chr::year_month_day to_ymd(const Date& d) {
  return chr::year{d.year} / chr::month{static_cast<unsigned>(d.month)} /
         chr::day{static_cast<unsigned>(d.day)};
}

int64_t day_number(const Date& d) {
  if (!is_valid(d)) throw std::out_of_range("invalid date");
  return chr::sys_days(to_ymd(d)).time_since_epoch().count();
}

Date from_day_number(int64_t days) {
  // 0001-01-01 and 9999-12-31 as days since 1970-01-01.
  constexpr int64_t first = -719162;
  constexpr int64_t last = 2932896;
  if (days < first || days > last) throw std::out_of_range("date value out of range");
  chr::year_month_day ymd{chr::sys_days{chr::days{days}}};
  return {static_cast<int>(ymd.year()), static_cast<int>(static_cast<unsigned>(ymd.month())),
          static_cast<int>(static_cast<unsigned>(ymd.day()))};
}

// Microseconds since 1970-01-01 00:00:00 of the naive fields.
int64_t micros(const DateTime& dt) {
  if (!is_valid(dt)) throw std::out_of_range("invalid date-time");
  int64_t seconds = dt.hour * 3600LL + dt.minute * 60LL + dt.second;
  return day_number(dt.date()) * MICROS_PER_DAY + seconds * 1000000 + dt.microsecond;
}

DateTime from_micros(int64_t us) {
  int64_t days = us / MICROS_PER_DAY;
  int64_t rest = us % MICROS_PER_DAY;
  if (rest < 0) {
    rest += MICROS_PER_DAY;
    --days;
  }
  Date d = from_day_number(days);
  int64_t seconds = rest / 1000000;
  return {d.year,
          d.month,
          d.day,
          static_cast<int>(seconds / 3600),
          static_cast<int>(seconds / 60 % 60),
          static_cast<int>(seconds % 60),
          static_cast<int>(rest % 1000000)};
}

// The valid range spans about 3.2e17 microseconds; anything beyond 4e17 is out of range
// whatever it is added to, and stays clear of int64 overflow.
constexpr int64_t MAX_SPAN_MICROS = 400000000000000000LL;

}  // namespace

DateTime at_midnight(const Date& date) {
  return {date.year, date.month, date.day};
}

bool is_valid(const Date& date) {
  if (date.year < 1 || date.year > 9999) return false;
  if (date.month < 1 || date.month > 12 || date.day < 1 || date.day > 31) return false;
  return to_ymd(date).ok();
}

bool is_valid(const DateTime& dt) {
  return is_valid(dt.date()) && dt.hour >= 0 && dt.hour <= 23 && dt.minute >= 0 &&
         dt.minute <= 59 && dt.second >= 0 && dt.second <= 59 && dt.microsecond >= 0 &&
         dt.microsecond <= 999999;
}

Date add_days(const Date& date, int64_t days) {
  if (days < -4000000 || days > 4000000) throw std::out_of_range("date value out of range");
  return from_day_number(day_number(date) + days);
}

DateTime add_days(const DateTime& datetime, int64_t days) {
  Date d = add_days(datetime.date(), days);
  DateTime out = datetime;
  out.year = d.year;
  out.month = d.month;
  out.day = d.day;
  return out;
}

DateTime add_seconds(const DateTime& datetime, double seconds) {
  double us = std::nearbyint(seconds * 1e6);
  if (!(std::fabs(us) <= static_cast<double>(MAX_SPAN_MICROS))) {
    throw std::out_of_range("date value out of range");
  }
  return add_microseconds(datetime, static_cast<int64_t>(us));
}

DateTime add_microseconds(const DateTime& datetime, int64_t microseconds) {
  if (microseconds < -MAX_SPAN_MICROS || microseconds > MAX_SPAN_MICROS) {
    throw std::out_of_range("date value out of range");
  }
  return from_micros(micros(datetime) + microseconds);
}

double diff_seconds(const DateTime& a, const DateTime& b) {
  return static_cast<double>(micros(a) - micros(b)) / 1e6;
}

int64_t diff_days(const Date& a, const Date& b) {
  return day_number(a) - day_number(b);
}

}  // namespace tarvo::timeutil
