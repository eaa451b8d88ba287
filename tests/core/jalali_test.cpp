#include "core/jalali.hpp"

#include <chrono>
#include <string>

#include <gtest/gtest.h>

#include "base/pyjson.hpp"

namespace tarvo::core {
namespace {

// ASCII digits written as Persian digits (U+06F0 + value); other characters kept.
std::string fa(std::string_view ascii) {
  std::string out;
  for (char c : ascii) {
    if (c >= '0' && c <= '9') {
      out += "\xDB";
      out += static_cast<char>(0xB0 + (c - '0'));
    } else {
      out += c;
    }
  }
  return out;
}

const std::string FARVARDIN = "\u0641\u0631\u0648\u0631\u062F\u06CC\u0646";
const std::string DEY = "\u062F\u06CC";
const std::string BAHMAN = "\u0628\u0647\u0645\u0646";
const std::string ESFAND = "\u0627\u0633\u0641\u0646\u062F";

TEST(Jalali, FormatJalaliDateCases) {
  using pyjson::Json;
  struct Case {
    const char* label;
    JalaliInput value;
    std::string plain;
    std::string named;
  } cases[] = {
      {"new year 1403", "2024-03-20", fa("1403/01/01"), fa("1 ") + FARVARDIN + fa(" 1403")},
      {"last day of 1402", "2024-03-19", fa("1402/12/29"), fa("29 ") + ESFAND + fa(" 1402")},
      {"leap day of 1403", "2025-03-20", fa("1403/12/30"), fa("30 ") + ESFAND + fa(" 1403")},
      {"new year 1404", "2025-03-21", fa("1404/01/01"), fa("1 ") + FARVARDIN + fa(" 1404")},
      {"2000-01-01", "2000-01-01", fa("1378/10/11"), fa("11 ") + DEY + fa(" 1378")},
      {"date value", timeutil::Date{2024, 3, 20}, fa("1403/01/01"),
       fa("1 ") + FARVARDIN + fa(" 1403")},
      {"date-time value", timeutil::DateTime{2024, 3, 20, 10}, fa("1403/01/01"),
       fa("1 ") + FARVARDIN + fa(" 1403")},
      {"blanks and a time", "  2024-03-20 12:00", fa("1403/01/01"),
       fa("1 ") + FARVARDIN + fa(" 1403")},
      {"Persian digits", fa("2024-03-20"), fa("1403/01/01"), fa("1 ") + FARVARDIN + fa(" 1403")},
      {"Arabic-Indic and ASCII digits mixed", "\u0662\u0660\u0662\u0664-3-\u0662\u0660",
       fa("1403/01/01"), fa("1 ") + FARVARDIN + fa(" 1403")},
      {"JSON text", Json("2024-03-20"), fa("1403/01/01"), fa("1 ") + FARVARDIN + fa(" 1403")},
      {"month and day out of range", "2024-13-45", fa("1403/11/26"),
       fa("26 ") + BAHMAN + fa(" 1403")},
      {"first convertible day", "0560-01-01", fa("-62/10/11"), fa("11 ") + DEY + fa(" -62")},
      {"last convertible day", "3798-12-31", fa("3177/10/11"), fa("11 ") + DEY + fa(" 3177")},
      {"slashes", "2024/03/20", "2024/03/20", "2024/03/20"},
      {"slashes keep their blanks", " 2024/03/20 ", " 2024/03/20 ", " 2024/03/20 "},
      {"year too late", "3799-01-01", "3799-01-01", "3799-01-01"},
      {"year too early", "0559-12-31", "0559-12-31", "0559-12-31"},
      {"text not UTF-8", "2024-03-2\xff", "2024-03-2\xff", "2024-03-2\xff"},
      {"date value out of range", timeutil::Date{3799, 1, 1}, "", ""},
      {"empty text", "", "", ""},
      {"nothing", JalaliInput(), "", ""},
      {"JSON null", Json(nullptr), "", ""},
      {"integer 5", Json(5), "", ""},
      {"JSON object", Json::object({{"year", 2024}}), "", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(format_jalali_date(c.value), c.plain) << c.label;
    EXPECT_EQ(format_jalali_date(c.value, true), c.named) << c.label;
  }
}

TEST(Jalali, YearFactsAndRange) {
  EXPECT_EQ(jalali_cal(1403), (JalaliYear{2024, 20, 0}));
  EXPECT_EQ(jalali_cal(1404), (JalaliYear{2025, 21, 1}));
  EXPECT_EQ(jalali_cal(1402), (JalaliYear{2023, 21, 3}));
  ASSERT_TRUE(jalali_cal(-61));
  EXPECT_EQ(jalali_cal(-61)->gy, 560);
  EXPECT_EQ(jalali_cal(-61)->march, 20);
  EXPECT_TRUE(jalali_cal(3177));
  EXPECT_FALSE(jalali_cal(-62));
  EXPECT_FALSE(jalali_cal(3178));
  EXPECT_FALSE(gregorian_to_jalali(3799, 1, 1));
  EXPECT_EQ(gregorian_to_jalali(560, 3, 19), (CalendarDate{-62, 12, 29}));
  EXPECT_EQ(gregorian_to_jalali(560, 3, 20), (CalendarDate{-61, 1, 1}));
  EXPECT_EQ(gregorian_to_jdn(2000, 1, 1), 2451545);

  EXPECT_EQ(tdiv(-7, 6), -1);
  EXPECT_EQ(tdiv(7, -6), -1);
  EXPECT_EQ(tdiv(-7, -6), 1);
  EXPECT_EQ(tdiv(7, 6), 1);
}

// Over every day of the covered range: day numbers are consecutive and go back to their date,
// and Jalali dates follow each other with the month lengths of the calendar, month 12 having
// 30 days exactly in the years whose facts say leap.
TEST(Jalali, EveryCoveredDayIsConsistent) {
  namespace chr = std::chrono;
  const chr::sys_days first{chr::year{560} / 1 / 1};
  const chr::sys_days last{chr::year{3798} / 12 / 31};
  const int64_t first_jdn = gregorian_to_jdn(560, 1, 1);
  std::optional<CalendarDate> prev;
  int failures = 0;
  for (chr::sys_days day = first; day <= last && failures < 5; day += chr::days{1}) {
    chr::year_month_day ymd{day};
    CalendarDate g{static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                   static_cast<unsigned>(ymd.day())};
    int64_t jdn = gregorian_to_jdn(g.year, g.month, g.day);
    auto j = jdn_to_jalali(jdn);
    bool ok = jdn == first_jdn + (day - first).count() && jdn_to_gregorian(jdn) == g && j;
    if (ok && prev) {
      int64_t length = prev->month <= 6 ? 31 : prev->month <= 11 ? 30 : 0;
      if (prev->month == 12) {
        auto facts = jalali_cal(prev->year);
        length = facts && facts->leap == 0 ? 30 : 29;
      }
      CalendarDate next = prev->day < length ? CalendarDate{prev->year, prev->month, prev->day + 1}
                          : prev->month < 12 ? CalendarDate{prev->year, prev->month + 1, 1}
                                             : CalendarDate{prev->year + 1, 1, 1};
      ok = *j == next;
    }
    if (!ok) {
      ++failures;
      ADD_FAILURE() << "at " << g.year << "-" << g.month << "-" << g.day;
    }
    prev = j;
  }
  EXPECT_EQ(prev, (CalendarDate{3177, 10, 11}));
}

TEST(Jalali, DigitsAndNames) {
  EXPECT_EQ(to_persian_digits(-62), "-\u06F6\u06F2");
  EXPECT_EQ(to_persian_digits(0), "\u06F0");
  EXPECT_EQ(to_persian_digits("12/05"), "\u06F1\u06F2/\u06F0\u06F5");
  EXPECT_EQ(to_persian_digits("\u0661\u0662 x\xff"), "\u06F1\u06F2 x\xff");
  EXPECT_EQ(to_persian_digits("\u00B2"), "\u00B2");  // a superscript is not a decimal digit

  EXPECT_EQ(normalize_digits("\u06F1\u06F2"), "12");
  EXPECT_EQ(normalize_digits("\u0661\u0662"), "12");
  EXPECT_EQ(normalize_digits("a \u06F9\u0669-7 \u0967\xff"), "a 99-7 \u0967\xff");

  for (size_t d = 0; d < 10; ++d) {
    EXPECT_EQ(PERSIAN_DIGITS[d], fa(std::to_string(d)));
  }
  EXPECT_EQ(JALALI_MONTHS_FA[0], FARVARDIN);
  EXPECT_EQ(JALALI_MONTHS_FA[7], "\u0622\u0628\u0627\u0646");
  EXPECT_EQ(JALALI_MONTHS_FA[8], "\u0622\u0630\u0631");
  EXPECT_EQ(JALALI_MONTHS_FA[11], ESFAND);
  for (auto name : JALALI_MONTHS_FA) {
    EXPECT_EQ(name.find("\u064A"), std::string_view::npos) << name;  // never the Arabic yeh
  }
}

}  // namespace
}  // namespace tarvo::core
