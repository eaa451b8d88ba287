#include "core/rules/rows.hpp"

#include <string>

namespace tarvo::rules {

namespace {

// The value of a column among the values, or nothing.
const db::Value* value_of(const ColumnValues& values, std::string_view column) {
  for (const auto& [name, value] : values) {
    if (name == column) return &value;
  }
  return nullptr;
}

bool turned_on(const db::Value* value) {
  const bool* on = value ? std::get_if<bool>(value) : nullptr;
  return on && *on;
}

}  // namespace

std::optional<RowRefusal> values_refusal(std::string_view table, const ColumnValues& values,
                                         const ColumnValues* before) {
  for (size_t i = 0; i < values.size(); ++i) {
    const auto& [column, value] = values[i];
    const ColumnRule* rule = column_rule(table, column);
    if (!rule || !rule->check) continue;
    if (!rule->only_when.empty() && !turned_on(value_of(values, rule->only_when))) continue;
    // An edit answers for what it changes: the value, or the switch that makes the rule apply.
    if (before && i < before->size() && (*before)[i].second == value &&
        (rule->only_when.empty() || turned_on(value_of(*before, rule->only_when)))) {
      continue;
    }
    Stored stored;
    std::string digits;
    if (const auto* whole = std::get_if<int64_t>(&value)) {
      digits = std::to_string(*whole);
      stored.text = digits;
      stored.whole = *whole;
    } else if (const auto* number = std::get_if<double>(&value)) {
      stored.number = *number;
    } else if (const auto* text = std::get_if<std::string>(&value)) {
      stored.text = *text;
    } else {
      continue;  // NULL, a boolean, a date-time: their kind is their rule
    }
    if (Refusal refused = rule->check(column, stored)) {
      return RowRefusal{std::string(column), std::move(*refused)};
    }
  }
  return std::nullopt;
}

}  // namespace tarvo::rules
