#pragma once
// A stored value put into a field of its own kind without a Value between, for the engines'
// row readers: a cell says what it holds (a whole number, a floating-point number, a text or
// NULL, as the engine's column kind has it) and gives it; `read_cell_into` writes it into the
// field when the field's kind takes it as it is, and says false when the value is to go the
// general way (a NULL, a number in a text column, another kind).
#include <cstdint>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "base/pytext.hpp"
#include "base/timeutil.hpp"
#include "db/schema.hpp"
#include "db/unreadable.hpp"
#include "db/value.hpp"

namespace tarvo::db::detail {

enum class CellKind { null, whole, number, text };

template <class T>
struct optional_of {
  using type = T;
  static constexpr bool is_optional = false;
};
template <class T>
struct optional_of<std::optional<T>> {
  using type = T;
  static constexpr bool is_optional = true;
};

// The Value of a cell as SOCI's row would give it, an integer at its full width.
template <class Cell>
Value cell_value(const Cell& cell, ColumnType type) {
  switch (cell.kind()) {
    case CellKind::null:
      return std::monostate{};
    case CellKind::whole: {
      const int64_t n = cell.whole();
      switch (type) {
        case ColumnType::integer:
        case ColumnType::big_integer:
          return n;
        case ColumnType::floating:
        case ColumnType::numeric:
          return static_cast<double>(n);
        case ColumnType::boolean:
          return n != 0;
        default:
          return read_text_value(std::to_string(n), type);
      }
    }
    case CellKind::number: {
      const double d = cell.number();
      if (type == ColumnType::floating || type == ColumnType::numeric) return d;
      return read_text_value(pytext::float_repr(d), type);
    }
    case CellKind::text:
      break;
  }
  return read_text_value(cell.text(), type);
}

// A cell read as a row id: a number as it is (a floating-point one through its text), a text
// as the number it spells.
template <class Cell>
std::optional<int64_t> cell_id(const Cell& cell) {
  switch (cell.kind()) {
    case CellKind::null:
      return std::nullopt;
    case CellKind::whole:
      return cell.whole();
    case CellKind::number:
      return pytext::to_int(pytext::float_repr(cell.number()));
    case CellKind::text:
      break;
  }
  return pytext::to_int(cell.text());
}

// `cell`: kind(), whole() (int64_t), number() (double), text() (std::string_view), each read
// only when kind() says it holds that.
template <class T, class Cell>
bool read_cell_into(const Cell& cell, ColumnType type, T& out) {
  using Inner = typename optional_of<T>::type;
  constexpr bool optional = optional_of<T>::is_optional;
  const CellKind kind = cell.kind();
  if (kind == CellKind::null) return false;
  auto set = [&out](auto&& v) {
    if constexpr (optional) {
      out.emplace(std::forward<decltype(v)>(v));
    } else {
      out = std::forward<decltype(v)>(v);
    }
  };
  if constexpr (std::is_same_v<Inner, std::string>) {
    if (kind == CellKind::text &&
        (type == ColumnType::string || type == ColumnType::text || type == ColumnType::json)) {
      const std::string_view text = cell.text();
      if constexpr (optional) {
        if (!out) out.emplace();
        out->assign(text);
      } else {
        out.assign(text);
      }
      return true;
    }
  } else if constexpr (std::is_same_v<Inner, timeutil::DateTime>) {
    if (kind == CellKind::text &&
        (type == ColumnType::datetime || type == ColumnType::datetime_tz)) {
      const std::string_view text = cell.text();
      std::optional<timeutil::DateTime> dt = timeutil::parse_db_text(text);
      if (!dt) throw UnreadableValue("a date-time", text);
      set(*dt);
      return true;
    }
  } else if constexpr (std::is_same_v<Inner, double>) {
    if (type == ColumnType::floating || type == ColumnType::numeric) {
      if (kind == CellKind::whole) {
        set(static_cast<double>(cell.whole()));
        return true;
      }
      if (kind == CellKind::number) {
        set(cell.number());
        return true;
      }
    }
  } else if constexpr (std::is_integral_v<Inner> && !std::is_same_v<Inner, bool>) {
    if (kind == CellKind::whole &&
        (type == ColumnType::integer || type == ColumnType::big_integer)) {
      set(static_cast<Inner>(cell.whole()));
      return true;
    }
  }
  return false;
}

}  // namespace tarvo::db::detail
