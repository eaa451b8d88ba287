#pragma once
// Insert-time defaults declared on the columns of a table, beside its declaration.
#include <string>
#include <vector>

#include "db/schema.hpp"

namespace tarvo::db {

// One column's default: a constant in its plain text form, or the time of the insert.
struct DefaultOf {
  DefaultOf(std::string column, std::string constant)
      : column(std::move(column)), kind(ColumnDefault::constant), value(std::move(constant)) {}
  DefaultOf(std::string column, const char* constant)
      : DefaultOf(std::move(column), std::string(constant)) {}
  DefaultOf(std::string column, ColumnDefault time) : column(std::move(column)), kind(time) {}
  std::string column;
  ColumnDefault kind;
  std::string value;
};

// The table with the defaults set on its columns; a column it lacks throws std::logic_error.
Table with_defaults(Table table, const std::vector<DefaultOf>& defaults);

}  // namespace tarvo::db
