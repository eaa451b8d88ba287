#pragma once
// Jalali (Solar Hijri) calendar arithmetic, Persian digits and the Jalali display of a stored
// date. Pure functions over read-only tables: safe from any thread.
//
// Dates go through Julian Day Numbers of the proleptic Gregorian calendar; the Jalali leap
// rule is the 33-year cycle corrected by a table of break years (Borkowski). Jalali years -61
// to 3177 are covered, which is Gregorian 560 to 3798.
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>

#include "base/pyjson_object.hpp"

#include "base/timeutil.hpp"

namespace tarvo::core {

// The break years (Jalali) of the leap rule; the first and last bound the covered years.
inline constexpr std::array<int, 20> JALALI_BREAKS = {-61,  9,    38,   199,  426,  686,  756,
                                                      818,  1111, 1181, 1210, 1635, 2060, 2097,
                                                      2192, 2262, 2324, 2394, 2456, 3178};

// The Jalali month names, month 1 first (Persian yeh U+06CC; alef with madda U+0622).
inline constexpr std::array<std::string_view, 12> JALALI_MONTHS_FA = {
    "\u0641\u0631\u0648\u0631\u062F\u06CC\u0646",        // Farvardin
    "\u0627\u0631\u062F\u06CC\u0628\u0647\u0634\u062A",  // Ordibehesht
    "\u062E\u0631\u062F\u0627\u062F",                    // Khordad
    "\u062A\u06CC\u0631",                                // Tir
    "\u0645\u0631\u062F\u0627\u062F",                    // Mordad
    "\u0634\u0647\u0631\u06CC\u0648\u0631",              // Shahrivar
    "\u0645\u0647\u0631",                                // Mehr
    "\u0622\u0628\u0627\u0646",                          // Aban
    "\u0622\u0630\u0631",                                // Azar
    "\u062F\u06CC",                                      // Dey
    "\u0628\u0647\u0645\u0646",                          // Bahman
    "\u0627\u0633\u0641\u0646\u062F",                    // Esfand
};

// Extended Arabic-Indic digits U+06F0..U+06F9: element d is the digit of value d.
inline constexpr std::array<std::string_view, 10> PERSIAN_DIGITS = {
    "\u06F0", "\u06F1", "\u06F2", "\u06F3", "\u06F4",
    "\u06F5", "\u06F6", "\u06F7", "\u06F8", "\u06F9"};

namespace jalali_detail {
inline constexpr std::u32string_view NORMALIZER_FROM =
    U"\u06F0\u06F1\u06F2\u06F3\u06F4\u06F5\u06F6\u06F7\u06F8\u06F9"
    U"\u0660\u0661\u0662\u0663\u0664\u0665\u0666\u0667\u0668\u0669";
inline constexpr std::u32string_view NORMALIZER_TO = U"01234567890123456789";

constexpr std::array<std::pair<char32_t, char32_t>, 20> make_normalizer() {
  std::array<std::pair<char32_t, char32_t>, 20> table{};
  for (size_t i = 0; i < table.size(); ++i) table[i] = {NORMALIZER_FROM[i], NORMALIZER_TO[i]};
  return table;
}
}  // namespace jalali_detail

// The character translation of normalize_digits(): Persian (U+06F0..U+06F9) and Arabic-Indic
// (U+0660..U+0669) digits to the ASCII digit of the same value, position by position.
inline constexpr std::array<std::pair<char32_t, char32_t>, 20> DIGIT_NORMALIZER =
    jalali_detail::make_normalizer();

// A (year, month, day) triple of either calendar.
struct CalendarDate {
  int64_t year = 0;
  int64_t month = 0;
  int64_t day = 0;
  auto operator<=>(const CalendarDate&) const = default;
};

// The facts of one Jalali year: the Gregorian year it begins in (jy + 621), the day of March
// of that year on which it begins, and `leap`: 0 in a leap year, 1 when the year before was
// one (values 0 to 3).
struct JalaliYear {
  int64_t gy = 0;
  int64_t march = 0;
  int64_t leap = 0;
  auto operator<=>(const JalaliYear&) const = default;
};

// Integer division truncated toward zero (b != 0): tdiv(-7, 6) == -1.
int64_t tdiv(int64_t a, int64_t b);

// Year facts of Jalali year jy; nothing below -61 or from 3178 on.
std::optional<JalaliYear> jalali_cal(int64_t jy);

// Julian Day Number of a proleptic Gregorian date, and back.
int64_t gregorian_to_jdn(int64_t gy, int64_t gm, int64_t gd);
CalendarDate jdn_to_gregorian(int64_t jdn);

// Jalali date of a day number / of a Gregorian date; nothing outside the covered years.
std::optional<CalendarDate> jdn_to_jalali(int64_t jdn);
std::optional<CalendarDate> gregorian_to_jalali(int64_t gy, int64_t gm, int64_t gd);

// The value's text (decimal, "-" for negatives; a text as it is) with every decimal digit of
// any script replaced by the Persian digit of the same value; other characters stay.
std::string to_persian_digits(int64_t value);
std::string to_persian_digits(std::string_view text);

// Applies DIGIT_NORMALIZER: "۱۲" and "١٢" become "12"; every other character stays.
std::string normalize_digits(std::string_view text);

// What format_jalali_date() is given: nothing, a text, a date, a date-and-time, or some other
// value (a number, a list, ...) that has no date fields.
struct JalaliInput {
  struct Other {};
  std::variant<std::monostate, std::string, timeutil::Date, timeutil::DateTime, Other> value;

  JalaliInput() = default;
  JalaliInput(std::nullopt_t) {}
  JalaliInput(std::string text) : value(std::move(text)) {}
  JalaliInput(std::string_view text) : value(std::string(text)) {}
  JalaliInput(const char* text) : value(std::string(text)) {}
  JalaliInput(const timeutil::Date& date) : value(date) {}
  JalaliInput(const timeutil::DateTime& datetime) : value(datetime) {}
  JalaliInput(Other other) : value(other) {}
  // A value read from JSON: null is nothing, a string is a text, anything else is Other.
  JalaliInput(const pyjson::Json& json);
};

// The Jalali display text of a stored date: "۱۴۰۳/۰۱/۰۱", or with the month name
// "۱ فروردین ۱۴۰۳". A text is read from its leading "YYYY-M-D" (digits of any script, after
// white space is stripped; what follows is ignored); a date or date-and-time by its fields,
// with no time-zone conversion. Never fails: nothing gives "", a text that cannot be read or
// converted is returned as given, any other failure gives "".
std::string format_jalali_date(const JalaliInput& date_value, bool with_month_name = false);

}  // namespace tarvo::core
