/*
 * Turns model structs into bound parameters for writes and query rows back into structs, driven by
 * the field list. A read builds its SQL, works out a layout (position and column type of each
 * field) from the first row's names and reuses it for the rest; one field loop then fills the
 * struct from either row form. A value that cannot be read becomes an error naming its row, which
 * is logged and dropped or passed on. Writes name their parameters by field position, so SQL text
 * and parameters must follow the same field order.
 */
#pragma once
// Template bodies of db::Model (included by db/model.hpp).
#include <algorithm>
#include <stdexcept>
#include <type_traits>

#include "base/pytext.hpp"

namespace tarvo::db {
namespace detail {

template <class T>
struct is_optional : std::false_type {};
// Lets assign and to_value peel off the optional layer and handle the inner type by their plain
// branches.
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Puts a read value into a member (a text moved into it); NULL leaves a plain member at its
// default.
template <class T>
void assign(T& target, Value&& v) {
  if constexpr (is_optional<T>::value) {
    using Inner = typename T::value_type;
    if (std::holds_alternative<std::monostate>(v)) {
      target.reset();
    } else {
      // The inner value goes through the plain branches, so an optional<int> is read as an int is:
      // 7 arrives as int64_t and ends as an optional holding 7.
      Inner inner{};
      assign(inner, std::move(v));
      target = std::move(inner);
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    // bool needs its branch before the integral one, because std::is_integral_v<bool> is true:
    // there the value would be looked for as an int64_t and not found.
    if (auto* b = std::get_if<bool>(&v)) target = *b;
  } else if constexpr (std::is_integral_v<T>) {
    // get_if gives null for any other alternative, NULL included, and the member then keeps what
    // it held.
    if (auto* i = std::get_if<int64_t>(&v)) target = static_cast<T>(*i);
  } else if constexpr (std::is_same_v<T, double>) {
    if (auto* d = std::get_if<double>(&v)) target = *d;
  } else {
    if (auto* x = std::get_if<T>(&v)) target = std::move(*x);
  }
}

// The reverse of assign: an unset optional becomes monostate, which stands for NULL, and integers
// widen to int64_t, the one integer kind that assign looks for.
template <class T>
Value to_value(const T& source) {
  if constexpr (is_optional<T>::value) {
    return source ? to_value(*source) : Value{std::monostate{}};
  } else if constexpr (std::is_same_v<T, bool>) {
    return source;
  } else if constexpr (std::is_integral_v<T>) {
    return static_cast<int64_t>(source);
  } else {
    return source;
  }
}

const Column& column_of(const Table& table, const std::string& name);

// Runs `read`, which reads one row: false when that row cannot be read and is left out (named
// once in the log). With `skip` false, or in a unit of work that reads every row, the
// UnreadableRow goes on to the caller.
template <class Read>
bool read_or_leave_out(UnitOfWork& uow, Read&& read, bool skip = true) {
  // Only UnreadableRow is handled here; any other exception passes straight through. `read` may
  // have filled part of its struct before it threw, so a caller must drop or ignore that struct on
  // false.
  try {
    read();
    return true;
  } catch (const UnreadableRow& e) {
    if (!skip || uow.reads_every_row()) throw;
    name_left_out(uow.database(), e);
    return false;
  }
}

}  // namespace detail

// layout.fields runs parallel to fields_, with an entry even for a column the row lacks, because
// the readers index both with the same i. With fields name, age and email and a partial row of
// name and id, the positions are 0, ABSENT, ABSENT, and the id is at 1. In a full read a missing
// column throws std::out_of_range.
template <class M>
typename Model<M>::Layout Model<M>::layout_of(const Row& row, bool partial) const {
  Layout layout;
  layout.fields.reserve(fields_.size());
  for (const auto& f : fields_) {
    size_t index = detail::ABSENT;
    if (!partial || std::find(row.names->begin(), row.names->end(), f.column) != row.names->end()) {
      index = row.index_of(f.column);
    }
    layout.fields.emplace_back(index, detail::column_of(table_, f.column).type);
  }
  // The id is required even in a partial read, which is why the SELECTs of named columns add it to
  // their list.
  layout.id = row.index_of("id");
  return layout;
}

// The same mapping from bare names, for rows streamed by query_typed. It must treat absent columns
// as the overload for Row does, since read_fields serves both.
template <class M>
typename Model<M>::Layout Model<M>::layout_of(const std::vector<std::string>& names,
                                              bool partial) const {
  auto index_of = [&](const std::string& column) {
    auto at = std::find(names.begin(), names.end(), column);
    if (at == names.end()) throw std::out_of_range("no column " + column + " in the row");
    return static_cast<size_t>(at - names.begin());
  };
  Layout layout;
  layout.fields.reserve(fields_.size());
  for (const auto& f : fields_) {
    size_t index = detail::ABSENT;
    if (!partial || std::find(names.begin(), names.end(), f.column) != names.end()) {
      index = index_of(f.column);
    }
    layout.fields.emplace_back(index, detail::column_of(table_, f.column).type);
  }
  layout.id = index_of("id");
  return layout;
}

template <class M>
size_t Model<M>::name_field(const Layout& layout) const {
  // This order decides, not that of the fields: a table with both username and name is named by
  // username. The result is a position in the row, not in fields_, and a candidate that a partial
  // read left out is passed over.
  for (const char* column : {"username", "name", "tag", "domain"}) {
    for (size_t i = 0; i < fields_.size(); ++i) {
      if (fields_[i].column == column && layout.fields[i].first != detail::ABSENT) {
        return layout.fields[i].first;
      }
    }
  }
  return detail::ABSENT;
}

template <class M>
template <class Read, class NameOf>
void Model<M>::read_fields(const Layout& layout, M& m, const std::optional<int64_t>& id,
                           Read&& read, NameOf&& name_of) const {
  // Declared outside the try so that the handler can still tell which field was being read.
  size_t i = 0;
  try {
    for (; i < fields_.size(); ++i) {
      // Named copies: a lambda may not capture a structured binding before clang 16.
      const size_t index = layout.fields[i].first;
      const ColumnType type = layout.fields[i].second;
      if (index == detail::ABSENT) continue;
      // The visit yields the concrete member pointer, so `read` is instantiated for every type in
      // Member and must compile for each.
      std::visit([&](auto member) { read(m.*member, index, type); }, fields_[i].member);
    }
  } catch (const UnreadableValue& e) {
    const size_t at = name_field(layout);
    throw UnreadableRow(table_.name, id, at == detail::ABSENT ? std::nullopt : name_of(at),
                        fields_[i].column, e);
  }
  // An id that gave no integer leaves the key member as it was. It is set last, so it wins over a
  // field mapped to the same column.
  if (id) m.*id_ = *id;
}

template <class M>
void Model<M>::fill_from_row(const TypedRow& row, const Layout& layout, M& m) const {
  read_fields(
      layout, m, row.id(layout.id),
      [&](auto& field, size_t index, ColumnType type) {
        // decltype(field) is a reference here, so it is stripped before the test. Kinds that
        // read_into does not take, such as bool or Date, go through a Value.
        if constexpr (detail::reads_into<std::remove_cvref_t<decltype(field)>>) {
          row.read_into(index, type, field);
        } else {
          detail::assign(field, row.value(index, type));
        }
      },
      [&](size_t at) -> std::optional<std::string> {
        Value text = row.value(at, ColumnType::text);
        if (auto* held = std::get_if<std::string>(&text)) return std::move(*held);
        return std::nullopt;
      });
}

template <class M>
M Model<M>::from_row(const Row& row, const Layout& layout) const {
  // The struct is local until every field is read, so a value that throws leaves the caller
  // without a half-filled one.
  M m{};
  const std::optional<std::string>& id = row.values[layout.id];
  read_fields(
      layout, m, id ? pytext::to_int(*id) : std::nullopt,
      [&](auto& field, size_t index, ColumnType type) {
        detail::assign(field, detail::read_member_value(row.values[index], type));
      },
      [&](size_t at) { return row.values[at]; });
  return m;
}

template <class M>
std::vector<std::pair<std::string_view, Value>> Model<M>::column_values(const M& row) const {
  // The names are views into fields_, so the result must not outlive this model; the values are
  // copies.
  std::vector<std::pair<std::string_view, Value>> values;
  values.reserve(fields_.size());
  for (const Field<M>& field : fields_) {
    std::visit(
        [&](auto member) { values.emplace_back(field.column, detail::to_value(row.*member)); },
        field.member);
  }
  return values;
}

template <class M>
Params Model<M>::params_of(const M& row, bool with_id, Engine engine) const {
  // Parameter i is named "p" plus i and stands at index i, with the id last when asked for. The
  // INSERT and UPDATE texts and the comparison in update_changed rely on this numbering.
  Params p;
  for (size_t i = 0; i < fields_.size(); ++i) {
    std::visit(
        [&](auto member) {
          p.emplace_back("p" + std::to_string(i), detail::to_value(row.*member));
        },
        fields_[i].member);
    // A time with zone holds UTC fields: PostgreSQL is told so (its session zone may differ).
    auto* dt = std::get_if<DateTime>(&p.back().second);
    if (dt && engine == Engine::postgres &&
        detail::column_of(table_, fields_[i].column).type == ColumnType::datetime_tz) {
      // The text is complete before the assignment replaces the DateTime that dt points to, so dt
      // must not be used after this line.
      p.back().second = timeutil::to_db_text(*dt) + "+00:00";
    }
  }
  if (with_id) p.emplace_back("id", row.*id_);
  return p;
}

template <class M>
const std::string& Model<M>::select_all(Engine engine) const {
  // The engine is an index into two flags and two strings, so its values must stay 0 and 1. The
  // first caller builds the text while others wait; it is not written again, so the returned
  // reference holds while a copy of the model lives.
  const auto at = static_cast<std::size_t>(engine);
  std::call_once(kept_->selects_made[at], [&] {
    kept_->selects[at] =
        "SELECT " + detail::select_list(table_, engine) + " FROM " + quote_identifier(table_.name);
  });
  return kept_->selects[at];
}

template <class M>
const typename Model<M>::Layout& Model<M>::full_layout(const std::vector<std::string>& names,
                                                       Layout& scratch) const {
  // When layout_of throws, the flag stays unset and the next full read tries again.
  std::call_once(kept_->layout_made, [&] {
    kept_->layout = layout_of(names, false);
    kept_->names = names;
  });
  // The same columns in another order fail this test and get a layout of their own, since the kept
  // positions would pick wrong values. The result may refer to `scratch`, which must therefore
  // live as long as the layout is used.
  if (names == kept_->names) return kept_->layout;
  scratch = layout_of(names, false);
  return scratch;
}

template <class M>
void Model<M>::select_sql(UnitOfWork& uow, const std::string& sql, const Params& params,
                          bool partial, std::vector<M>& out, bool skip_unreadable) const {
  const Layout* layout = nullptr;
  Layout scratch;
  query_typed(uow, sql, params, [&](const TypedRow& row) {
    // Made at the first row, so a query without rows builds no layout and checks no names.
    if (!layout) {
      if (partial) {
        scratch = layout_of(row.names(), true);
        layout = &scratch;
      } else {
        layout = &full_layout(row.names(), scratch);
      }
    }
    // m refers into `out` and holds only until the next row is added, which may move the storage.
    // An unreadable row is popped whether it ends in an exception or in false, so no half-filled
    // struct stays behind; rows appended earlier remain.
    M& m = out.emplace_back();
    bool kept = false;
    try {
      kept = detail::read_or_leave_out(
          uow, [&] { fill_from_row(row, *layout, m); }, skip_unreadable);
    } catch (...) {
      out.pop_back();
      throw;
    }
    if (!kept) out.pop_back();
  });
}

template <class M>
std::vector<M> Model<M>::select(UnitOfWork& uow, const std::string& tail,
                                const Params& params) const {
  std::vector<M> out;
  select_all_sql(uow, tail, params, out, true);
  return out;
}

template <class M>
void Model<M>::select_all_sql(UnitOfWork& uow, const std::string& tail, const Params& params,
                              std::vector<M>& out, bool skip_unreadable) const {
  const std::string& all = select_all(uow.database().engine());
  std::string sql;
  sql.reserve(all.size() + 1 + tail.size());
  sql += all;
  if (!tail.empty()) (sql += ' ') += tail;
  select_sql(uow, sql, params, false, out, skip_unreadable);
}

template <class M>
std::string Model<M>::columns_sql(UnitOfWork& uow, const std::vector<std::string>& columns,
                                  const std::string& tail) const {
  // Naming "id" twice does no harm: select_list walks the table's columns and tests each against
  // this list, so the id comes out once, at its place in the table.
  std::vector<std::string> wanted = columns;
  wanted.push_back("id");
  return "SELECT " + detail::select_list(table_, uow.database().engine(), &wanted) + " FROM " +
         quote_identifier(table_.name) + (tail.empty() ? "" : " " + tail);
}

template <class M>
std::vector<M> Model<M>::select_columns(UnitOfWork& uow, const std::vector<std::string>& columns,
                                        const std::string& tail, const Params& params) const {
  std::vector<M> out;
  select_sql(uow, columns_sql(uow, columns, tail), params, true, out, true);
  return out;
}

template <class M>
void Model<M>::append_columns(UnitOfWork& uow, const std::vector<std::string>& columns,
                              const std::string& tail, const Params& params,
                              std::vector<M>& out) const {
  select_sql(uow, columns_sql(uow, columns, tail), params, true, out, true);
}

template <class M>
void Model<M>::for_each_columns(UnitOfWork& uow, const std::vector<std::string>& columns,
                                const std::string& tail, const Params& params,
                                const std::function<void(const M&)>& each) const {
  // All rows are fetched before the first call of `each`, so `each` may run statements on the
  // unit; the price is holding every row's text at once.
  std::vector<Row> rows = query(uow, columns_sql(uow, columns, tail), params);
  if (rows.empty()) return;
  const Layout layout = layout_of(rows.front(), true);
  for (const auto& row : rows) {
    M m{};
    // `each` runs outside the guarded read, so an UnreadableRow that it throws itself reaches the
    // caller and is not taken for a row to leave out.
    if (detail::read_or_leave_out(uow, [&] { m = from_row(row, layout); })) each(m);
  }
}

template <class M>
void Model<M>::stream_columns(UnitOfWork& uow, const std::vector<std::string>& columns,
                              const std::string& tail, const Params& params,
                              const std::function<void(const M&)>& each) const {
  std::optional<Layout> layout;
  query_typed(uow, columns_sql(uow, columns, tail), params, [&](const TypedRow& row) {
    if (!layout) layout = layout_of(row.names(), true);
    // A fresh struct for each row: a reused one would carry values over, as NULL leaves a plain
    // field untouched and absent columns are not read.
    M m{};
    if (detail::read_or_leave_out(uow, [&] { fill_from_row(row, *layout, m); })) each(m);
  });
}

template <class M>
void Model<M>::for_each_joined(UnitOfWork& uow, const std::vector<std::string>& columns,
                               const std::string& extra, const std::string& tail,
                               const Params& params,
                               const std::function<void(M row, const Row& raw)>& each) const {
  std::vector<std::string> wanted = columns;
  // An empty list must stay empty, as it stands for every column; adding the id would turn it into
  // a read of the id alone.
  if (!wanted.empty()) wanted.push_back("id");
  std::string sql = "SELECT " +
                    detail::select_list(table_, uow.database().engine(),
                                        wanted.empty() ? nullptr : &wanted, true) +
                    extra + " FROM " + quote_identifier(table_.name) +
                    (tail.empty() ? "" : " " + tail);
  std::vector<Row> rows = query(uow, sql, params);
  if (rows.empty()) return;
  // Lookup by name takes the first match, and the table's columns stand before `extra`, so an
  // extra value with the name of a selected column does not displace it in the struct.
  const Layout layout = layout_of(rows.front(), !wanted.empty());
  for (const auto& row : rows) {
    M m{};
    if (detail::read_or_leave_out(uow, [&] { m = from_row(row, layout); })) each(std::move(m), row);
  }
}

template <class M>
std::optional<M> Model<M>::get(UnitOfWork& uow, int64_t id) const {
  return first(uow, "WHERE id = :id", {{"id", id}});
}

template <class M>
std::optional<M> Model<M>::first(UnitOfWork& uow, const std::string& tail,
                                 const Params& params) const {
  std::vector<M> rows;
  // The limit goes after the tail, so a tail given here must not carry a LIMIT of its own.
  // Unreadable rows are not skipped, because dropping the only row would look like no match.
  select_all_sql(uow, tail + " LIMIT 1", params, rows, false);
  if (rows.empty()) return std::nullopt;
  return std::move(rows.front());
}

template <class M>
int64_t Model<M>::count(UnitOfWork& uow, const std::string& tail, const Params& params) const {
  auto rows = query(uow,
                    "SELECT count(*) AS n FROM " + quote_identifier(table_.name) +
                        (tail.empty() ? "" : " " + tail),
                    params);
  return rows.empty() ? 0 : rows.front().integer("n").value_or(0);
}

template <class M>
void Model<M>::insert(UnitOfWork& uow, M& row) const {
  // insert_many works on a vector, so the row is moved in and back out, bringing its filled
  // defaults and new id along.
  std::vector<M> one{std::move(row)};
  insert_many(uow, one);
  row = std::move(one.front());
}

template <class M>
void Model<M>::insert_many(UnitOfWork& uow, std::vector<M>& rows) const {
  insert_rows(uow, rows, true);
}

template <class M>
void Model<M>::bulk_insert(UnitOfWork& uow, std::vector<M>& rows) const {
  insert_rows(uow, rows, false);
}

template <class M>
void Model<M>::insert_rows(UnitOfWork& uow, std::vector<M>& rows, bool read_ids) const {
  for (auto& row : rows) {
    for (const auto& f : fields_) {
      if (f.insert_default == InsertDefault::none) continue;
      // Only optional<DateTime> fields take a default, and one already set is kept. The time goes
      // into the caller's row, not just into the parameters, so the struct matches what is sent.
      if (auto* member = std::get_if<std::optional<DateTime> M::*>(&f.member)) {
        if (!(row.**member)) {
          row.** member = f.insert_default == InsertDefault::now_utc ? timeutil::now_utc()
                                                                     : timeutil::now_local();
        }
      }
    }
  }
  std::string columns;
  for (size_t i = 0; i < fields_.size(); ++i) {
    columns += (i ? ", " : "") + quote_identifier(fields_[i].column);
  }
  const Engine engine = uow.database().engine();
  if (!read_ids && engine == Engine::sqlite) {
    std::string values;
    for (size_t i = 0; i < fields_.size(); ++i) values += (i ? ", :p" : ":p") + std::to_string(i);
    // Every row binds the same names p0, p1 and so on, so one text serves all. A field that is
    // NULL in one row and set in the next changes its kind and has the statement prepared anew.
    RepeatedStatement add(uow, "INSERT INTO " + quote_identifier(table_.name) + " (" + columns +
                                   ") VALUES (" + values + ")");
    for (const auto& row : rows) add.run(params_of(row, false, engine));
    return;
  }
  // PostgreSQL gains from many rows a statement (fewer round trips; kept well below its
  // parameter limit); SOCI's SQLite back-end binds named parameters slowly in long statements,
  // so there each row is a statement of its own.
  const size_t per_statement =
      uow.database().is_postgres()
          ? std::max<size_t>(1, 16000 / std::max<size_t>(1, fields_.size()))
          : 1;
  // With 20 fields PostgreSQL takes 16000 / 20 = 800 rows a statement, so 2000 rows go out as 800,
  // 800 and 400. The inner max avoids a division by zero for a model without fields; the outer one
  // keeps the step at 1 or more, without which this loop would not advance.
  for (size_t start = 0; start < rows.size(); start += per_statement) {
    size_t end = std::min(rows.size(), start + per_statement);
    std::string values;
    Params params;
    for (size_t r = start; r < end; ++r) {
      // Numbering restarts at 0 in each statement, so full batches share one SQL text. Two rows of
      // two fields give (:r0p0, :r0p1), (:r1p0, :r1p1), and the same prefix is put before the
      // names from params_of below.
      std::string prefix = "r" + std::to_string(r - start);
      values += (r == start ? "(" : ", (");
      for (size_t i = 0; i < fields_.size(); ++i) {
        values += (i ? ", :" : ":") + prefix + "p" + std::to_string(i);
      }
      values += ")";
      for (auto& [name, value] : params_of(rows[r], false, engine)) {
        params.emplace_back(prefix + name, std::move(value));
      }
    }
    std::string sql =
        "INSERT INTO " + quote_identifier(table_.name) + " (" + columns + ") VALUES " + values;
    if (!read_ids) {
      execute(uow, sql, params);
      continue;
    }
    auto returned = query(uow, sql + " RETURNING id", params);
    // Each row needs exactly one id, or the lookup by r - start below would miss or run past the
    // end.
    if (returned.size() != end - start) {
      throw std::runtime_error("insert into " + table_.name + " returned no id");
    }
    // Ids are drawn in the order of the rows of one statement.
    std::vector<int64_t> ids;
    for (const auto& r : returned) ids.push_back(r.integer("id").value_or(0));
    // The order of the returned rows is not relied on: ids coming back as 12, 10, 11 go to the
    // rows as 10, 11, 12.
    std::sort(ids.begin(), ids.end());
    for (size_t r = start; r < end; ++r) rows[r].*id_ = ids[r - start];
  }
}

template <class M>
void Model<M>::update(UnitOfWork& uow, M& row) const {
  for (const auto& f : fields_) {
    if (!f.touch_on_update) continue;
    // The row itself is stamped before its parameters are made, so the caller sees the time that
    // is written. The time is UTC only for now_utc; both other settings give local time.
    if (auto* member = std::get_if<std::optional<DateTime> M::*>(&f.member)) {
      row.** member =
          f.insert_default == InsertDefault::now_utc ? timeutil::now_utc() : timeutil::now_local();
    }
  }
  std::string sets;
  for (size_t i = 0; i < fields_.size(); ++i) {
    sets += (i ? ", " : "") + quote_identifier(fields_[i].column) + " = :p" + std::to_string(i);
  }
  execute(uow, "UPDATE " + quote_identifier(table_.name) + " SET " + sets + " WHERE id = :id",
          params_of(row, true, uow.database().engine()));
}

template <class M>
bool Model<M>::update_changed(UnitOfWork& uow, M& row, const M& before) const {
  Engine engine = uow.database().engine();
  const Params then = params_of(before, false, engine);
  // Both lists come from params_of over the same fields, so index i means the same field in each,
  // and values are compared as they would be bound.
  auto differs = [&](const Params& now, size_t i) { return now[i].second != then[i].second; };
  Params now = params_of(row, false, engine);
  bool any = false;
  for (size_t i = 0; i < fields_.size() && !any; ++i) {
    // A difference in a touched column alone writes nothing, since the clock would replace that
    // value anyway.
    any = !fields_[i].touch_on_update && differs(now, i);
  }
  if (!any) return false;
  bool touched = false;
  for (const auto& f : fields_) {
    if (!f.touch_on_update) continue;
    if (auto* member = std::get_if<std::optional<DateTime> M::*>(&f.member)) {
      row.** member =
          f.insert_default == InsertDefault::now_utc ? timeutil::now_utc() : timeutil::now_local();
      touched = true;
    }
  }
  // `now` holds copies made before the stamping; without rebuilding it the old time would be
  // bound.
  if (touched) now = params_of(row, false, engine);
  std::string sets;
  Params params;
  for (size_t i = 0; i < fields_.size(); ++i) {
    // Touched columns are written even when equal. With fields name, age and updated, the last one
    // touched, a change of age alone sets age = :p1 and updated = :p2; gaps in the numbers do no
    // harm, as each parameter carries its own name.
    if (!fields_[i].touch_on_update && !differs(now, i)) continue;
    sets +=
        (sets.empty() ? "" : ", ") + quote_identifier(fields_[i].column) + " = :" + now[i].first;
    params.push_back(now[i]);
  }
  // The key is taken from `row`, not from `before`, so both must describe the same stored row.
  params.emplace_back("id", row.*id_);
  execute(uow, "UPDATE " + quote_identifier(table_.name) + " SET " + sets + " WHERE id = :id",
          params);
  return true;
}

template <class M>
void Model<M>::remove(UnitOfWork& uow, int64_t id) const {
  execute(uow, "DELETE FROM " + quote_identifier(table_.name) + " WHERE id = :id", {{"id", id}});
}

}  // namespace tarvo::db
