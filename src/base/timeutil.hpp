#pragma once
// The one clock of the process (replaceable in tests) and the date-time forms of the system.
//
// Date-times are naive: plain calendar fields in the process time zone (Asia/Tehran), with no
// zone attached, the way the stored data holds them. Arithmetic on them is calendar arithmetic
// (a day is always 86400 seconds), as Python does it on naive datetimes.
#include <compare>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tarvo::timeutil {

// Wall-clock time: seconds since the Unix epoch, with a fraction.
double now();
// Monotonic seconds (arbitrary origin); never goes back.
double monotonic();

// Tests: replace both clocks with a manual one that only moves when told to.
// Both start at the given epoch seconds; advance() moves both.
void use_manual_clock(double epoch_seconds);
void advance(double seconds);
// Tests: back to the system clocks.
void use_system_clock();

// Waits the seconds on the monotonic clock above, so that a test's manual clock decides when it
// ends; a clock that is set back (the system clock back in place of a manual one) ends it too.
void pause(double seconds);
// The same wait counted from `start`, a monotonic() reading taken earlier (when the wait was
// decided, before a thread was started to do it).
void pause_from(double start, double seconds);

// ---- Process time zone ----

inline constexpr const char* PROCESS_TIMEZONE = "Asia/Tehran";

// Sets TZ to PROCESS_TIMEZONE and calls tzset(). Called once at start-up, before any thread
// starts; local conversions below follow it.
void set_process_timezone();

// ---- Naive dates and date-times ----

// Valid dates run from 0001-01-01 to 9999-12-31 (Python's range).
struct Date {
  int year = 1970;
  int month = 1;
  int day = 1;
  auto operator<=>(const Date&) const = default;
};

struct DateTime {
  int year = 1970;
  int month = 1;
  int day = 1;
  int hour = 0;
  int minute = 0;
  int second = 0;
  int microsecond = 0;
  auto operator<=>(const DateTime&) const = default;

  Date date() const { return {year, month, day}; }
};

// Midnight at the start of a date.
DateTime at_midnight(const Date& date);

// Every field in range (month 1-12, day within its month, hour 0-23, minute and second 0-59,
// microsecond 0-999999, year 1-9999).
bool is_valid(const Date& date);
bool is_valid(const DateTime& datetime);

// ---- Local time (process zone) ----

// Epoch seconds to local date-time (localtime_r); the fraction becomes microseconds, rounded
// to the nearest one as Python's datetime.fromtimestamp() does.
DateTime from_epoch(double epoch_seconds);
// Local date-time to epoch seconds, as Python's naive datetime.timestamp(): a time that occurs
// twice (clocks set back) gives its first instant, a time that was skipped (clocks set forward)
// is read with the offset in force before the change.
double to_epoch(const DateTime& local);
// The local date-time and date of now() (so they follow the manual clock in tests).
DateTime now_local();
Date today();
// The UTC date-time (naive fields) of epoch seconds, and of now().
DateTime utc_from_epoch(double epoch_seconds);
DateTime now_utc();

// ---- Arithmetic ----
// Results outside the valid range throw std::out_of_range; so do invalid inputs.

Date add_days(const Date& date, int64_t days);
DateTime add_days(const DateTime& datetime, int64_t days);
// Seconds with a fraction, rounded to the nearest microsecond (half to even).
DateTime add_seconds(const DateTime& datetime, double seconds);
DateTime add_microseconds(const DateTime& datetime, int64_t microseconds);
// a - b, in seconds with the microsecond fraction (Python (a - b).total_seconds()).
double diff_seconds(const DateTime& a, const DateTime& b);
// a - b in whole days (Python (a - b).days for dates).
int64_t diff_days(const Date& a, const Date& b);

// ---- Text forms ----

inline constexpr const char* FMT_DATE = "%Y-%m-%d";
inline constexpr const char* FMT_DATETIME = "%Y-%m-%d %H:%M:%S";
inline constexpr const char* FMT_STAMP = "%Y%m%d_%H%M%S";

// C strftime over the fields (weekday and day of year filled in), as Python's
// datetime.strftime: %f is the six-digit microsecond, %z and %Z are empty (naive values).
std::string strftime(const DateTime& datetime, std::string_view format);
std::string strftime(const Date& date, std::string_view format);

// Python isoformat(): "YYYY-MM-DDTHH:MM:SS", with ".ffffff" only when the microsecond is not 0.
std::string isoformat(const DateTime& datetime, char sep = 'T');
// Python str(datetime): isoformat with a blank.
std::string str(const DateTime& datetime);
// Python date.isoformat() and str(date): "YYYY-MM-DD".
std::string isoformat(const Date& date);

// The stored text form of a date-time column in SQLite: "YYYY-MM-DD HH:MM:SS.ffffff" (always
// six fraction digits).
std::string to_db_text(const DateTime& datetime);
// Reads every form such a column may hold: "YYYY-MM-DD" (midnight), then "T" or a blank,
// "HH:MM", "HH:MM:SS" or "HH:MM:SS.f" with 1 to 6 fraction digits (".5" is 500000
// microseconds), then optionally "Z", "+HH:MM", "-HH:MM", "+HHMM" or "-HHMM". An offset is
// dropped: the fields are kept as written, never shifted into the process zone. nullopt for any
// other text or a field out of range.
std::optional<DateTime> parse_db_text(std::string_view text);

// Python datetime.strptime(text, format) for formats built from %Y %m %d %H %M %S and %%:
// %Y takes exactly four digits, the others one or two (%d also " 5"), digits of any script;
// white space in the format matches one or more white space characters; the whole text must
// be used. Missing fields default to 1900-01-01 00:00:00. nullopt where Python raises
// ValueError. Other directives throw std::invalid_argument.
std::optional<DateTime> strptime(std::string_view text, std::string_view format);
// The same, raising std::invalid_argument with Python's ValueError text where strptime gives
// nothing: "time data '<text>' does not match format '<format>'" for text of another form, and
// for fields that fit the form but name no date or time "day is out of range for month",
// "year 0 is out of range" or "second must be in 0..59".
DateTime strptime_or_raise(std::string_view text, std::string_view format);

}  // namespace tarvo::timeutil
