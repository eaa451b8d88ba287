#pragma once
// Template bodies of db::Model (included by db/model.hpp).
#include <stdexcept>
#include <type_traits>

namespace tarvo::db {
namespace detail {

template <class T>
struct is_optional : std::false_type {};
template <class T>
struct is_optional<std::optional<T>> : std::true_type {};

// Puts a read value into a member; NULL leaves a plain member at its default.
template <class T>
void assign(T& target, const Value& v) {
  if constexpr (is_optional<T>::value) {
    using Inner = typename T::value_type;
    if (std::holds_alternative<std::monostate>(v)) {
      target.reset();
    } else {
      Inner inner{};
      assign(inner, v);
      target = inner;
    }
  } else if constexpr (std::is_same_v<T, bool>) {
    if (auto* b = std::get_if<bool>(&v)) target = *b;
  } else if constexpr (std::is_integral_v<T>) {
    if (auto* i = std::get_if<int64_t>(&v)) target = static_cast<T>(*i);
  } else if constexpr (std::is_same_v<T, double>) {
    if (auto* d = std::get_if<double>(&v)) target = *d;
  } else {
    if (auto* x = std::get_if<T>(&v)) target = *x;
  }
}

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

}  // namespace detail

template <class M>
M Model<M>::from_row(const Row& row) const {
  M m{};
  for (const auto& f : fields_) {
    ColumnType type = detail::column_of(table_, f.column).type;
    Value v = detail::read_member_value(row[f.column], type);
    std::visit([&](auto member) { detail::assign(m.*member, v); }, f.member);
  }
  if (auto id = row.integer("id")) m.*id_ = *id;
  return m;
}

template <class M>
Params Model<M>::params_of(const M& row, bool with_id, Engine engine) const {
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
      p.back().second = timeutil::to_db_text(*dt) + "+00:00";
    }
  }
  if (with_id) p.emplace_back("id", row.*id_);
  return p;
}

template <class M>
std::vector<M> Model<M>::select(UnitOfWork& uow, const std::string& tail,
                                const Params& params) const {
  std::string sql = "SELECT " + detail::select_list(table_, uow.database().engine()) + " FROM " +
                    quote_identifier(table_.name) + (tail.empty() ? "" : " " + tail);
  std::vector<M> out;
  for (const auto& row : query(uow, sql, params)) out.push_back(from_row(row));
  return out;
}

template <class M>
std::optional<M> Model<M>::get(UnitOfWork& uow, int64_t id) const {
  return first(uow, "WHERE id = :id", {{"id", id}});
}

template <class M>
std::optional<M> Model<M>::first(UnitOfWork& uow, const std::string& tail,
                                 const Params& params) const {
  auto rows = select(uow, tail + " LIMIT 1", params);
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
  for (const auto& f : fields_) {
    if (f.insert_default == InsertDefault::none) continue;
    if (auto* member = std::get_if<std::optional<DateTime> M::*>(&f.member)) {
      if (!(row.**member)) {
        row.** member = f.insert_default == InsertDefault::now_utc ? timeutil::now_utc()
                                                                   : timeutil::now_local();
      }
    }
  }
  std::string columns, values;
  for (size_t i = 0; i < fields_.size(); ++i) {
    columns += (i ? ", " : "") + quote_identifier(fields_[i].column);
    values += (i ? ", :p" : ":p") + std::to_string(i);
  }
  auto rows = query(uow,
                    "INSERT INTO " + quote_identifier(table_.name) + " (" + columns + ") VALUES (" +
                        values + ") RETURNING id",
                    params_of(row, false, uow.database().engine()));
  if (rows.empty() || !rows.front().integer("id")) {
    throw std::runtime_error("insert into " + table_.name + " returned no id");
  }
  row.*id_ = *rows.front().integer("id");
}

template <class M>
void Model<M>::update(UnitOfWork& uow, M& row) const {
  for (const auto& f : fields_) {
    if (!f.touch_on_update) continue;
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
void Model<M>::remove(UnitOfWork& uow, int64_t id) const {
  execute(uow, "DELETE FROM " + quote_identifier(table_.name) + " WHERE id = :id", {{"id", id}});
}

}  // namespace tarvo::db
