#pragma once
// Short display forms shared by pages, audit details and subscription titles: byte counts in
// binary units ("1.5 KB", "0.98 TB") and JSON list texts read for the page templates.
#include <string>
#include <string_view>

#include "base/pyjson.hpp"

namespace tarvo::users {

// Shown in TB from 1000 GB on (not from 1024 GB).
inline constexpr double FORMAT_BYTES_TB_FROM = 1073741824000.0;

// "0 B" for 0; under 1 KB the whole bytes ("1023 B", negatives never scaled:
// "-5000 B"); else two decimals (rounded to nearest, ties to even) without trailing zeros in
// KB, MB or GB, or in TB from FORMAT_BYTES_TB_FROM on ("1.12 KB", "1000 GB", "0.98 TB").
// Throws std::invalid_argument for NaN and infinities below 1 KB (no whole number of bytes).
std::string format_bytes(double bytes_val);
// The same for a value read from JSON: null is nothing ("0 B"), a boolean 0 or 1. Throws
// std::invalid_argument for any other value that is not a number (text included).
std::string format_bytes(const pyjson::Json& bytes_val);

// An amount of data in the unit a limit is set in, so that a used amount and its limit read
// alike ("6 GB / 5 GB"): "MB" for exactly "MB" (mebibytes), else "GB" (gibibytes); two decimals
// without trailing zeros as format_bytes writes them ("5120 MB", "0.5 GB"), and "< 0.01 GB" for
// an amount above nothing that those decimals would show as 0.
std::string format_in_unit(double bytes_val, std::string_view unit);

// A user's traffic as the list shows it: what it used and its limit, both in the limit's unit
// ("6 GB" and "5 GB"); with no limit (null, not a number, 0 or below) the used amount by
// format_bytes and "Unlimited". `unit` is the limit's unit, empty with no limit.
struct TrafficFigures {
  std::string used;
  std::string limit;
  std::string unit;
};
TrafficFigures traffic_figures(const pyjson::Json& total_traffic, const pyjson::Json& data_limit,
                               const pyjson::Json& data_limit_unit);

// "1.50" -> "1.5", "2.00" -> "2", "10.10" -> "10.1"; text without a point is returned as is.
std::string trim_trailing_zeros(std::string_view formatted_num);

// The JSON list that a text holds, as it is; an empty list for anything else (a falsy value, a
// value that is not text, broken JSON, JSON that is not a list). Never throws.
pyjson::Json from_json_filter(const pyjson::Json& value);

// The value that the text a page filter receives stands for: null for blank text, an integer or
// a float for text that Python's int() or float() reads, else the text itself (trimmed).
pyjson::Json rendered_value(const std::string& rendered);

}  // namespace tarvo::users
