#include "core/jalali.hpp"

#include <unicode/uchar.h>
#include <unicode/utf8.h>

#include <exception>

#include <fmt/format.h>

#include "base/pyjson.hpp"
#include "base/pytext.hpp"
#include "base/regex.hpp"

namespace tarvo::core {
namespace {

// The remainder of floor division: (-1) mod 4 == 3.
int64_t floor_mod(int64_t a, int64_t b) {
  int64_t r = a % b;
  if (r != 0 && ((r < 0) != (b < 0))) r += b;
  return r;
}

// Appends one code point as UTF-8.
void append_utf8(std::string& out, char32_t c) {
  char buf[U8_MAX_LENGTH];
  int32_t n = 0;
  UBool error = false;
  U8_APPEND(buf, n, U8_MAX_LENGTH, static_cast<UChar32>(c), error);
  if (!error) out.append(buf, static_cast<size_t>(n));
}

// Calls f(code point or -1, bytes) for each character of UTF-8 text; an ill-formed sequence is
// passed as -1 with its bytes.
template <typename F>
void each_char(std::string_view text, F&& f) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  auto length = static_cast<int32_t>(text.size());
  int32_t i = 0;
  while (i < length) {
    int32_t start = i;
    UChar32 c = 0;
    U8_NEXT(s, i, length, c);
    f(c, text.substr(static_cast<size_t>(start), static_cast<size_t>(i - start)));
  }
}

std::optional<std::string> format_fields(int64_t gy, int64_t gm, int64_t gd, bool with_month_name) {
  auto j = gregorian_to_jalali(gy, gm, gd);
  if (!j || j->month < 1 || j->month > 12) return std::nullopt;
  if (with_month_name) {
    return to_persian_digits(j->day) + " " +
           std::string(JALALI_MONTHS_FA[static_cast<size_t>(j->month - 1)]) + " " +
           to_persian_digits(j->year);
  }
  return to_persian_digits(j->year) + "/" + to_persian_digits(fmt::format("{:02d}", j->month)) +
         "/" + to_persian_digits(fmt::format("{:02d}", j->day));
}

std::optional<std::string> format_text(const std::string& text, bool with_month_name) {
  static const regex::Regex date_re(R"(^(\d{4})-(\d{1,2})-(\d{1,2}))");
  std::string stripped = pytext::strip(text);
  auto m = date_re.match(stripped);
  if (!m) return std::nullopt;
  auto gy = pytext::to_int(m->group(1));
  auto gm = pytext::to_int(m->group(2));
  auto gd = pytext::to_int(m->group(3));
  if (!gy || !gm || !gd) return std::nullopt;
  return format_fields(*gy, *gm, *gd, with_month_name);
}

}  // namespace

int64_t tdiv(int64_t a, int64_t b) {
  return a / b;
}

std::optional<JalaliYear> jalali_cal(int64_t jy) {
  const int64_t gy = jy + 621;
  int64_t leap_j = -14;
  int64_t jp = JALALI_BREAKS.front();
  if (jy < JALALI_BREAKS.front() || jy >= JALALI_BREAKS.back()) return std::nullopt;
  int64_t jump = 0;
  for (size_t i = 1; i < JALALI_BREAKS.size(); ++i) {
    const int64_t jm = JALALI_BREAKS[i];
    jump = jm - jp;
    if (jy < jm) break;
    leap_j += tdiv(jump, 33) * 8 + tdiv(floor_mod(jump, 33), 4);
    jp = jm;
  }
  int64_t n = jy - jp;
  leap_j += tdiv(n, 33) * 8 + tdiv(floor_mod(n, 33) + 3, 4);
  if (floor_mod(jump, 33) == 4 && jump - n == 4) leap_j += 1;
  const int64_t leap_g = tdiv(gy, 4) - tdiv((tdiv(gy, 100) + 1) * 3, 4) - 150;
  const int64_t march = 20 + leap_j - leap_g;
  if (jump - n < 6) n = n - jump + tdiv(jump + 4, 33) * 33;
  const int64_t leap = floor_mod(floor_mod(n + 1, 33) - 1, 4);
  return JalaliYear{gy, march, leap};
}

int64_t gregorian_to_jdn(int64_t gy, int64_t gm, int64_t gd) {
  int64_t d = tdiv((gy + tdiv(gm - 8, 6) + 100100) * 1461, 4);
  d += tdiv(153 * floor_mod(gm + 9, 12) + 2, 5);
  d += gd - 34840408;
  d -= tdiv(tdiv(gy + 100100 + tdiv(gm - 8, 6), 100) * 3, 4);
  return d + 752;
}

CalendarDate jdn_to_gregorian(int64_t jdn) {
  int64_t j = 4 * jdn + 139361631;
  j += tdiv(tdiv(4 * jdn + 183187720, 146097) * 3, 4) * 4 - 3908;
  const int64_t i = tdiv(floor_mod(j, 1461), 4) * 5 + 308;
  const int64_t gd = tdiv(floor_mod(i, 153), 5) + 1;
  const int64_t gm = floor_mod(tdiv(i, 153), 12) + 1;
  const int64_t gy = tdiv(j, 1461) - 100100 + tdiv(8 - gm, 6);
  return {gy, gm, gd};
}

std::optional<CalendarDate> jdn_to_jalali(int64_t jdn) {
  const CalendarDate g = jdn_to_gregorian(jdn);
  int64_t jy = g.year - 621;
  auto r = jalali_cal(jy);
  if (!r) return std::nullopt;
  const int64_t jdn1f = gregorian_to_jdn(r->gy, 3, r->march);
  int64_t k = jdn - jdn1f;
  if (k >= 0) {
    if (k <= 185) return CalendarDate{jy, 1 + tdiv(k, 31), floor_mod(k, 31) + 1};
    k -= 186;
  } else {
    jy -= 1;
    k += 179;
    if (r->leap == 1) k += 1;
  }
  return CalendarDate{jy, 7 + tdiv(k, 30), floor_mod(k, 30) + 1};
}

std::optional<CalendarDate> gregorian_to_jalali(int64_t gy, int64_t gm, int64_t gd) {
  return jdn_to_jalali(gregorian_to_jdn(gy, gm, gd));
}

std::string to_persian_digits(int64_t value) {
  return to_persian_digits(std::to_string(value));
}

std::string to_persian_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size() * 2);
  each_char(text, [&](UChar32 c, std::string_view bytes) {
    if (c >= 0 && u_charType(c) == U_DECIMAL_DIGIT_NUMBER) {
      int32_t value = u_charDigitValue(c);
      if (value >= 0 && value <= 9) {
        out += PERSIAN_DIGITS[static_cast<size_t>(value)];
        return;
      }
    }
    out += bytes;
  });
  return out;
}

std::string normalize_digits(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  each_char(text, [&](UChar32 c, std::string_view bytes) {
    for (const auto& [from, to] : DIGIT_NORMALIZER) {
      if (c >= 0 && static_cast<char32_t>(c) == from) {
        append_utf8(out, to);
        return;
      }
    }
    out += bytes;
  });
  return out;
}

JalaliInput::JalaliInput(const pyjson::Json& json) {
  if (json.is_string()) {
    value = json.get<std::string>();
  } else if (!json.is_null()) {
    value = Other{};
  }
}

std::string format_jalali_date(const JalaliInput& date_value, bool with_month_name) {
  const auto* text = std::get_if<std::string>(&date_value.value);
  try {
    std::optional<std::string> out;
    if (std::holds_alternative<std::monostate>(date_value.value)) {
      return {};
    } else if (text) {
      out = format_text(*text, with_month_name);
    } else if (const auto* d = std::get_if<timeutil::Date>(&date_value.value)) {
      out = format_fields(d->year, d->month, d->day, with_month_name);
    } else if (const auto* dt = std::get_if<timeutil::DateTime>(&date_value.value)) {
      out = format_fields(dt->year, dt->month, dt->day, with_month_name);
    }
    if (out) return *out;
  } catch (const std::exception&) {
    // Falls through to the value given.
  }
  return text ? *text : std::string();
}

}  // namespace tarvo::core
