#include <time.h>

#include <chrono>
#include <stdexcept>
#include <vector>

#include <fmt/format.h>

#include "base/timeutil.hpp"

namespace tarvo::timeutil {
namespace {

namespace chr = std::chrono;

struct tm to_tm(const DateTime& dt) {
  if (!is_valid(dt)) throw std::invalid_argument("invalid date-time");
  chr::year_month_day ymd{chr::year{dt.year}, chr::month{static_cast<unsigned>(dt.month)},
                          chr::day{static_cast<unsigned>(dt.day)}};
  chr::sys_days days{ymd};
  chr::sys_days jan1{chr::year{dt.year} / chr::January / 1};
  struct tm tm {};
  tm.tm_year = dt.year - 1900;
  tm.tm_mon = dt.month - 1;
  tm.tm_mday = dt.day;
  tm.tm_hour = dt.hour;
  tm.tm_min = dt.minute;
  tm.tm_sec = dt.second;
  tm.tm_wday = static_cast<int>(chr::weekday{days}.c_encoding());
  tm.tm_yday = static_cast<int>((days - jan1).count());
  tm.tm_isdst = -1;
  return tm;
}

// %f, %z and %Z are ours (as in Python); everything else goes to the C library.
std::string expand_own_directives(std::string_view format, int microsecond) {
  std::string out;
  out.reserve(format.size());
  for (size_t i = 0; i < format.size(); ++i) {
    if (format[i] != '%' || i + 1 == format.size()) {
      out += format[i];
      continue;
    }
    char c = format[++i];
    if (c == 'f') {
      out += fmt::format("{:06d}", microsecond);
    } else if (c == 'z' || c == 'Z') {
      // A naive value has no offset or zone name.
    } else {
      out += '%';
      out += c;
    }
  }
  return out;
}

}  // namespace

std::string strftime(const DateTime& datetime, std::string_view format) {
  struct tm tm = to_tm(datetime);
  std::string expanded = expand_own_directives(format, datetime.microsecond);
  if (expanded.empty()) return {};
  // strftime() gives 0 both for "too small" and for an empty result: grow up to a bound.
  size_t limit = 256 * expanded.size() + 1024;
  for (size_t size = 64 + expanded.size() * 4;; size *= 2) {
    std::vector<char> buf(size);
    size_t n = ::strftime(buf.data(), buf.size(), expanded.c_str(), &tm);
    if (n > 0 || size >= limit) return std::string(buf.data(), n);
  }
}

std::string strftime(const Date& date, std::string_view format) {
  return strftime(at_midnight(date), format);
}

std::string isoformat(const DateTime& dt, char sep) {
  std::string out = fmt::format("{:04d}-{:02d}-{:02d}{}{:02d}:{:02d}:{:02d}", dt.year, dt.month,
                                dt.day, sep, dt.hour, dt.minute, dt.second);
  if (dt.microsecond != 0) out += fmt::format(".{:06d}", dt.microsecond);
  return out;
}

std::string str(const DateTime& datetime) {
  return isoformat(datetime, ' ');
}

std::string isoformat(const Date& date) {
  return fmt::format("{:04d}-{:02d}-{:02d}", date.year, date.month, date.day);
}

std::string to_db_text(const DateTime& dt) {
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}:{:02d}.{:06d}", dt.year, dt.month, dt.day,
                     dt.hour, dt.minute, dt.second, dt.microsecond);
}

}  // namespace tarvo::timeutil
