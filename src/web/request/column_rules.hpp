#pragma once
// The column rules (core/rules/columns.hpp) as the routes apply them to a row they are about to
// store: the first value its column's rule refuses is the client's error, a FieldError naming the
// column (answered 400), so a form, the REST API and the restore take the same values. An edit
// is held only to the columns it changes.
#include "core/rules/rows.hpp"
#include "web/request/field_error.hpp"

namespace tarvo::web {

template <class M>
void refuse_by_column_rules(const db::Model<M>& model, const M& row) {
  if (auto refused = rules::row_refusal(model, row)) {
    throw FieldError(refused->column, refused->message);
  }
}

template <class M>
void refuse_changes_by_column_rules(const db::Model<M>& model, const M& row, const M& before) {
  if (auto refused = rules::changed_refusal(model, row, before)) {
    throw FieldError(refused->column, refused->message);
  }
}

}  // namespace tarvo::web
