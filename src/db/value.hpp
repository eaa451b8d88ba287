#pragma once
// A value bound to or read from a statement, and the readers of the text forms values are
// stored in: date-times as "YYYY-MM-DD HH:MM:SS.ffffff" text on SQLite (every form is read),
// dates as "YYYY-MM-DD", booleans 0/1, NUMERIC read as double.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "base/timeutil.hpp"
#include "db/schema.hpp"

namespace tarvo::db {

using DateTime = timeutil::DateTime;
using Date = timeutil::Date;

// A value bound to or read from a statement; monostate is NULL.
using Value = std::variant<std::monostate, int64_t, double, std::string, bool, DateTime, Date>;

namespace detail {
// Text of a column value for a member, or NULL; and the reverse. The engine picks the stored
// forms.
Value read_member_value(const std::optional<std::string>& text, ColumnType type);
// The same for a text that is there.
Value read_text_value(std::string_view text, ColumnType type);
}  // namespace detail

}  // namespace tarvo::db
