/*
 * Writes each default's kind and value onto the column it names in its own copy of the table; a
 * later default for the same column wins.
 */
#include "db/column_defaults.hpp"

#include <stdexcept>

namespace tarvo::db {

Table with_defaults(Table table, const std::vector<DefaultOf>& defaults) {
  for (const DefaultOf& d : defaults) {
    bool found = false;
    for (Column& c : table.columns) {
      if (c.name != d.column) continue;
      c.insert_default = d.kind;
      c.default_value = d.value;
      found = true;
    }
    if (!found) throw std::logic_error("table " + table.name + " declares no column " + d.column);
  }
  return table;
}

}  // namespace tarvo::db
