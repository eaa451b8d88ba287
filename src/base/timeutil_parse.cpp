#include <map>
#include <memory>
#include <mutex>
#include <stdexcept>

#include "base/pytext.hpp"
#include "base/regex.hpp"
#include "base/timeutil.hpp"

namespace tarvo::timeutil {
namespace {

int field(const regex::Match& m, size_t group, int fallback) {
  if (!m.has(group)) return fallback;
  auto value = pytext::to_int(m.group(group));
  if (!value) throw std::invalid_argument("bad number");
  return static_cast<int>(*value);
}

// One fraction of 1 to 6 digits as microseconds: ".5" is 500000.
int fraction_micros(std::string_view digits) {
  int us = 0;
  for (size_t i = 0; i < 6; ++i) us = us * 10 + (i < digits.size() ? digits[i] - '0' : 0);
  return us;
}

// The regular expression of a strptime format, as Python's _strptime builds it.
std::string strptime_pattern(std::string_view format) {
  std::string out;
  for (size_t i = 0; i < format.size(); ++i) {
    char c = format[i];
    if (c == '%') {
      if (++i == format.size()) throw std::invalid_argument("stray % in format");
      switch (format[i]) {
        case 'Y':
          out += R"((?<Y>\d\d\d\d))";
          break;
        case 'm':
          out += R"((?<m>1[0-2]|0[1-9]|[1-9]))";
          break;
        case 'd':
          out += R"((?<d>3[01]|[12]\d|0[1-9]|[1-9]| [1-9]))";
          break;
        case 'H':
          out += R"((?<H>2[0-3]|[0-1]\d|\d))";
          break;
        case 'M':
          out += R"((?<M>[0-5]\d|\d))";
          break;
        case 'S':
          out += R"((?<S>6[0-1]|[0-5]\d|\d))";
          break;
        case '%':
          out += '%';
          break;
        default:
          throw std::invalid_argument("unsupported strptime directive");
      }
    } else if (c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\f' || c == '\v') {
      while (i + 1 < format.size() &&
             std::string_view(" \t\n\r\f\v").find(format[i + 1]) != std::string_view::npos) {
        ++i;
      }
      out += R"(\s+)";
    } else if (std::string_view("\\.^$|?*+()[]{}-#&~").find(c) != std::string_view::npos) {
      out += '\\';
      out += c;
    } else {
      out += c;
    }
  }
  return out;
}

struct Compiled {
  regex::Regex re;
  // Group number of each directive (0 when the format lacks it), in the order Y m d H M S.
  size_t group[6] = {};
};

std::shared_ptr<const Compiled> compiled_format(std::string_view format) {
  static std::mutex mutex;
  static std::map<std::string, std::shared_ptr<const Compiled>, std::less<>> cache;
  std::lock_guard lock(mutex);
  if (auto it = cache.find(format); it != cache.end()) return it->second;
  auto c = std::make_shared<Compiled>(
      Compiled{regex::Regex(strptime_pattern(format), regex::IGNORECASE)});
  // Groups are numbered in the order the directives appear.
  size_t next = 1;
  for (size_t i = 0; i + 1 < format.size(); ++i) {
    if (format[i] != '%') continue;
    char d = format[++i];
    size_t slot = std::string_view("YmdHMS").find(d);
    if (slot == std::string_view::npos) continue;
    if (c->group[slot] != 0) throw std::invalid_argument("directive used twice in format");
    c->group[slot] = next++;
  }
  if (cache.size() < 64) cache.emplace(std::string(format), c);
  return c;
}

}  // namespace

std::optional<DateTime> parse_db_text(std::string_view text) {
  // Read by hand (date-time columns are read for every loaded row): the form
  // \d{4}-\d{2}-\d{2}, then optionally [T ]\d{2}:\d{2}, optionally :\d{2}, optionally
  // .\d{1,6}, and then optionally Z or [+-]\d{2}:?\d{2}; ASCII digits only.
  size_t at = 0;
  auto digits = [&](size_t n, int& out) {
    if (text.size() - at < n) return false;
    int value = 0;
    for (size_t i = 0; i < n; ++i) {
      char c = text[at + i];
      if (c < '0' || c > '9') return false;
      value = value * 10 + (c - '0');
    }
    at += n;
    out = value;
    return true;
  };
  auto take = [&](char c) {
    if (at < text.size() && text[at] == c) {
      ++at;
      return true;
    }
    return false;
  };
  DateTime dt{0, 0, 0, 0, 0, 0, 0};
  if (!digits(4, dt.year) || !take('-') || !digits(2, dt.month) || !take('-') ||
      !digits(2, dt.day)) {
    return std::nullopt;
  }
  if (at < text.size()) {
    if (!take('T') && !take(' ')) return std::nullopt;
    if (!digits(2, dt.hour) || !take(':') || !digits(2, dt.minute)) return std::nullopt;
    if (take(':')) {
      if (!digits(2, dt.second)) return std::nullopt;
      if (take('.')) {
        size_t start = at;
        while (at < text.size() && at - start < 7 && text[at] >= '0' && text[at] <= '9') ++at;
        if (at == start || at - start > 6) return std::nullopt;
        dt.microsecond = fraction_micros(text.substr(start, at - start));
      }
    }
    if (!take('Z') && (take('+') || take('-'))) {
      int ignored = 0;
      if (!digits(2, ignored)) return std::nullopt;
      take(':');
      if (!digits(2, ignored)) return std::nullopt;
    }
  }
  if (at != text.size() || !is_valid(dt)) return std::nullopt;
  return dt;
}

DateTime strptime_or_raise(std::string_view text, std::string_view format) {
  auto c = compiled_format(format);
  std::optional<regex::Match> m;
  try {
    m = c->re.match(text);
  } catch (const std::runtime_error&) {
    m.reset();  // text that is not UTF-8
  }
  if (!m || m->end != text.size()) {
    throw std::invalid_argument("time data " + pytext::repr_str(text) + " does not match format " +
                                pytext::repr_str(format));
  }
  auto get = [&](int slot, int fallback) {
    return c->group[slot] ? field(*m, c->group[slot], fallback) : fallback;
  };
  DateTime dt{get(0, 1900), get(1, 1), get(2, 1), get(3, 0), get(4, 0), get(5, 0), 0};
  // The form bounds every field but the year, the day of a short month and a leap second.
  if (dt.year < 1)
    throw std::invalid_argument("year " + std::to_string(dt.year) + " is out of range");
  if (!is_valid(dt.date())) throw std::invalid_argument("day is out of range for month");
  if (!is_valid(dt)) throw std::invalid_argument("second must be in 0..59");
  return dt;
}

std::optional<DateTime> strptime(std::string_view text, std::string_view format) {
  compiled_format(format);  // an unsupported directive throws, as strptime_or_raise's texts do not
  try {
    return strptime_or_raise(text, format);
  } catch (const std::invalid_argument&) {
    return std::nullopt;
  }
}

}  // namespace tarvo::timeutil
