#pragma once
// One rule per column: for every column of the tables the panel's forms, its REST API and the
// restore write, the rule its value passes, whichever road brings it; and, for the columns that
// name rows of another table, that table. The roads call the rules of the columns they write
// (through rows.hpp); the restore's value check walks the whole registry. A rule sees a value of
// its column's kind (the kind, length and NOT NULL tests come first) and never NULL.
#include <cstdint>
#include <optional>
#include <span>
#include <string_view>

#include "core/rules/text.hpp"

namespace tarvo::rules {

// A stored value as a rule reads it: its text (a whole number by its decimal digits), and the
// number of a number column.
struct Stored {
  std::string_view text;
  int64_t whole = 0;    // whole-number columns
  double number = 0.0;  // numeric and floating columns
};

using ColumnCheck = Refusal (*)(std::string_view column, const Stored& value);

// What a reference column names: a row's id, or a server identifier ("main", or "node_<id>" of
// a node row).
enum class Names { nothing, row_id, server };

struct ColumnRule {
  std::string_view table;
  std::string_view column;
  ColumnCheck check = nullptr;          // none for a column that only references
  Names names = Names::nothing;         // what the value names, when it names a row
  std::string_view referenced_table{};  // the table of the row it names
  // A boolean column of the row that must be on for the check to apply (a protocol's password
  // goes into its daemon's file only while the protocol is on); none: always.
  std::string_view only_when{};
};

// Every rule, table by table.
std::span<const ColumnRule> column_rules();
// The rule of one column, or nothing for a column that has none (a boolean, a date-time, an id).
const ColumnRule* column_rule(std::string_view table, std::string_view column);
// The check of one column's value: the rule's refusal, or nothing.
Refusal check_column(std::string_view table, std::string_view column, const Stored& value);

}  // namespace tarvo::rules
