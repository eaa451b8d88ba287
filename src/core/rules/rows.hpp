#pragma once
// The column rules (columns.hpp) as the roads that write rows apply them: a form, an API call or
// a task that is about to store a row asks for the first refusal among its values, and answers
// it (a 400) instead of storing. An edit asks only for the columns it changes, so a value stored
// before the rule (an older version's row) never blocks an edit of another column.
#include <string_view>
#include <utility>
#include <vector>

#include "core/rules/columns.hpp"
#include "db/model.hpp"

namespace tarvo::rules {

using ColumnValues = std::vector<std::pair<std::string_view, db::Value>>;

// A column whose value its rule refuses, with the rule's words ("<column> must ...").
struct RowRefusal {
  std::string column;
  std::string message;
};

// The first refusal of a rule of `table` among `values`; with `before`, only among the columns
// whose values differ from it. A NULL, a boolean and a date-time pass.
std::optional<RowRefusal> values_refusal(std::string_view table, const ColumnValues& values,
                                         const ColumnValues* before = nullptr);

// The same over a row of a model, and over the columns an edit changes.
template <class M>
std::optional<RowRefusal> row_refusal(const db::Model<M>& model, const M& row) {
  return values_refusal(model.table().name, model.column_values(row));
}
template <class M>
std::optional<RowRefusal> changed_refusal(const db::Model<M>& model, const M& row,
                                          const M& before) {
  const ColumnValues was = model.column_values(before);
  return values_refusal(model.table().name, model.column_values(row), &was);
}

}  // namespace tarvo::rules
