// Generic rows of the database merge: values by column with their column's kind, the shared
// merge context, the staging reads and the live reads and writes of declared tables.
#include <algorithm>
#include <stdexcept>

#include "backup/restore/merge.hpp"
#include "base/log.hpp"
#include "base/pytext.hpp"
#include "base/timeutil.hpp"

namespace tarvo::backup {
namespace {

const db::Value kNull{};

// The text the database layer stores a value as (and reads every kind back from).
std::string stored_text(const db::Value& value) {
  if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
  if (auto* b = std::get_if<bool>(&value)) return *b ? "1" : "0";
  if (auto* d = std::get_if<double>(&value)) return pytext::float_repr(*d);
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (auto* dt = std::get_if<db::DateTime>(&value)) return timeutil::to_db_text(*dt);
  if (auto* day = std::get_if<db::Date>(&value)) return timeutil::isoformat(*day);
  return "";
}

// A SQLite backup may hold texts longer than their columns (SQLite keeps any length); PostgreSQL
// refuses them with a message that names no column. The restore stops before it writes, naming
// the row and the column, so the operator can shorten the value in the backup.
void check_lengths_fit(const MergeContext& ctx, const db::Table& table,
                       const std::vector<MergeRow>& rows) {
  if (ctx.live.database().engine() != db::Engine::postgres) return;
  for (const MergeRow& row : rows) {
    for (size_t i = 0; i < table.columns.size(); ++i) {
      const db::Column& column = table.columns[i];
      const auto* text = std::get_if<std::string>(&row.values()[i]);
      if (column.length <= 0 || !text) continue;
      const size_t held = pytext::length(*text);
      if (held <= static_cast<size_t>(column.length)) continue;
      std::string key;
      for (size_t k = 0; k < table.columns.size() && key.empty(); ++k) {
        if (table.columns[k].name == "id") key = "id=" + stored_text(row.values()[k]);
      }
      if (key.empty() && !table.columns.empty()) {
        key = table.columns[0].name + "=" + stored_text(row.values()[0]);
      }
      throw std::runtime_error("The backup's " + table.name + " row " + key + " holds " +
                               std::to_string(held) + " characters in " + column.name +
                               ", whose column takes " + std::to_string(column.length) +
                               "; nothing was restored");
    }
  }
}

bool holds_kind_of(const db::Value& value, db::ColumnType type) {
  using T = db::ColumnType;
  switch (type) {
    case T::integer:
    case T::big_integer:
      return std::holds_alternative<int64_t>(value);
    case T::boolean:
      return std::holds_alternative<bool>(value);
    case T::floating:
    case T::numeric:
      return std::holds_alternative<double>(value);
    case T::date:
      return std::holds_alternative<db::Date>(value);
    case T::datetime:
    case T::datetime_tz:
      return std::holds_alternative<db::DateTime>(value);
    case T::string:
    case T::text:
    case T::json:
      return std::holds_alternative<std::string>(value);
  }
  return false;
}

// A value in the kind its column holds (a value of another kind goes through its stored text).
db::Value of_column_kind(db::Value value, const db::Column& column) {
  if (std::holds_alternative<std::monostate>(value) || holds_kind_of(value, column.type)) {
    return value;
  }
  if (column.type == db::ColumnType::integer || column.type == db::ColumnType::big_integer) {
    if (auto* d = std::get_if<double>(&value)) return static_cast<int64_t>(*d);
  }
  return db::detail::read_member_value(stored_text(value), column.type);
}

// The parameter value of a column on an engine: a time with zone is handed to PostgreSQL as UTC.
db::Value bound_value(const db::Value& value, const db::Column& column, db::Engine engine) {
  auto* dt = std::get_if<db::DateTime>(&value);
  if (dt && engine == db::Engine::postgres && column.type == db::ColumnType::datetime_tz) {
    return timeutil::to_db_text(*dt) + "+00:00";
  }
  return value;
}

bool has_id_column(const db::Table& table) {
  for (const auto& c : table.columns) {
    if (c.name == "id") return true;
  }
  return false;
}

// The insert-time default of a column, or null.
db::Value insert_default_of(const db::Column& column) {
  switch (column.insert_default) {
    case db::ColumnDefault::none:
      return kNull;
    case db::ColumnDefault::constant:
      return db::detail::read_member_value(column.default_value, column.type);
    case db::ColumnDefault::now_local:
      return timeutil::now_local();
    case db::ColumnDefault::now_utc:
      return timeutil::now_utc();
  }
  return kNull;
}

}  // namespace

MergeRow::MergeRow(const db::Table& table) : table_(&table), values_(table.columns.size()) {}

const db::Value& MergeRow::get(const std::string& column) const {
  for (size_t i = 0; i < table_->columns.size(); ++i) {
    if (table_->columns[i].name == column) return values_[i];
  }
  return kNull;
}

void MergeRow::set_at(size_t index, db::Value value) {
  values_.at(index) = of_column_kind(std::move(value), table_->columns.at(index));
}

void MergeRow::set(const std::string& column, db::Value value) {
  for (size_t i = 0; i < table_->columns.size(); ++i) {
    if (table_->columns[i].name == column) {
      set_at(i, std::move(value));
      return;
    }
  }
  throw std::out_of_range("table " + table_->name + " has no column " + column);
}

bool MergeRow::is_null(const std::string& column) const {
  return std::holds_alternative<std::monostate>(get(column));
}

std::optional<int64_t> MergeRow::integer(const std::string& column) const {
  const db::Value& v = get(column);
  if (auto* i = std::get_if<int64_t>(&v)) return *i;
  if (auto* s = std::get_if<std::string>(&v)) return pytext::to_int(*s);
  return std::nullopt;
}

std::optional<std::string> MergeRow::text(const std::string& column) const {
  const db::Value& v = get(column);
  if (std::holds_alternative<std::monostate>(v)) return std::nullopt;
  return merge_value_text(v);
}

std::string merge_value_text(const db::Value& value) {
  if (std::holds_alternative<std::monostate>(value)) return "None";
  if (auto* b = std::get_if<bool>(&value)) return *b ? "True" : "False";
  if (auto* dt = std::get_if<db::DateTime>(&value)) return timeutil::str(*dt);
  return stored_text(value);
}

pyjson::Json merge_value_json(const db::Value& value) {
  if (auto* i = std::get_if<int64_t>(&value)) return *i;
  if (auto* b = std::get_if<bool>(&value)) return *b;
  if (auto* d = std::get_if<double>(&value)) return *d;
  if (auto* s = std::get_if<std::string>(&value)) return *s;
  if (std::holds_alternative<std::monostate>(value)) return nullptr;
  return stored_text(value);
}

db::Value merge_value_of_json(const pyjson::Json& value, const db::Column& column) {
  if (value.is_null()) return kNull;
  if (value.is_boolean()) return of_column_kind(value.get<bool>(), column);
  if (value.is_number_integer()) return of_column_kind(value.get<int64_t>(), column);
  if (value.is_number()) return of_column_kind(value.get<double>(), column);
  if (value.is_string()) return of_column_kind(value.get<std::string>(), column);
  return of_column_kind(pyjson::dumps(value), column);
}

void MergeContext::count(const std::string& key, int64_t n) {
  int64_t now = 0;
  if (auto it = summary.find(key); it != summary.end() && it->is_number_integer()) {
    now = it->get<int64_t>();
  }
  summary[key] = now + n;
}

void MergeContext::note_staging_failure(const std::string& label, const std::exception& error) {
  if (note_failure) {
    note_failure(staging, staging_failures, label, error);
  } else {
    backup::note_staging_failure(staging, staging_failures, label, error);
  }
}

pyjson::Json merge_summary_template() {
  static const std::vector<std::pair<const char*, bool>> tables = {
      {"sub_admin", true},
      {"node", true},
      {"wireguard_instance", true},
      {"tunnel_profile", true},
      {"port_protocol", true},
      {"ssl_domain", true},
      {"singbox_inbound", true},
      {"user", true},
      {"sub_admin_api_key", true},
      {"sub_admin_daily_usage", true},
      {"user_log", false},
      {"sub_admin_log", false},
      {"ticket", false},
      {"ticket_reply", false},
      {"user_hwid", true},
      {"debug_snapshot", false},
      {"wireguard_server_association", true},
      {"port_server_association", true},
      {"singbox_server_association", true},
  };
  pyjson::Json summary = pyjson::Json::object();
  for (const auto& [table, replaced] : tables) {
    const std::string prefix = table;
    summary[prefix + "_added"] = 0;
    if (replaced) summary[prefix + "_replaced"] = 0;
    summary[prefix + "_skipped"] = 0;
  }
  summary["mode"] = "unknown";
  return summary;
}

void stream_live_rows(db::UnitOfWork& uow, const db::Table& table, const std::string& tail,
                      const db::Params& params, const std::function<void(MergeRow)>& each) {
  const std::string sql = "SELECT " + db::detail::select_list(table, uow.database().engine()) +
                          " FROM " + db::quote_identifier(table.name) +
                          (tail.empty() ? "" : " " + tail);
  std::vector<size_t> where;
  db::query_typed(uow, sql, params, [&](const db::TypedRow& raw) {
    if (where.empty()) {
      const std::vector<std::string>& names = raw.names();
      for (const auto& c : table.columns) {
        auto at = std::find(names.begin(), names.end(), c.name);
        if (at == names.end()) throw std::out_of_range("no column " + c.name + " in the row");
        where.push_back(static_cast<size_t>(at - names.begin()));
      }
    }
    MergeRow row(table);
    for (size_t i = 0; i < table.columns.size(); ++i) {
      row.set_at(i, raw.value(where[i], table.columns[i].type));
    }
    each(std::move(row));
  });
}

std::vector<MergeRow> select_live_rows(db::UnitOfWork& uow, const db::Table& table,
                                       const std::string& tail, const db::Params& params) {
  std::vector<MergeRow> out;
  stream_live_rows(uow, table, tail, params, [&](MergeRow row) { out.push_back(std::move(row)); });
  return out;
}

std::optional<std::vector<MergeRow>> try_read_staging_rows(MergeContext& ctx,
                                                           const db::Table& table,
                                                           const std::string& label) {
  std::optional<std::vector<MergeRow>> rows;
  try {
    rows = select_live_rows(ctx.staging, table);
  } catch (const std::exception& e) {
    ctx.note_staging_failure(label, e);
    return std::nullopt;
  }
  check_lengths_fit(ctx, table, *rows);
  return rows;
}

std::vector<MergeRow> read_staging_rows(MergeContext& ctx, const db::Table& table,
                                        const std::string& label) {
  auto rows = try_read_staging_rows(ctx, table, label);
  return rows ? std::move(*rows) : std::vector<MergeRow>{};
}

std::vector<size_t> merge_insert_columns(MergeRow& row) {
  const db::Table& table = row.table();
  std::vector<size_t> written;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    if (std::holds_alternative<std::monostate>(row.values()[i])) {
      row.set_at(i, insert_default_of(table.columns[i]));
    }
    if (!std::holds_alternative<std::monostate>(row.values()[i])) written.push_back(i);
  }
  return written;
}

db::Value merge_bound_value(const MergeRow& row, size_t index, db::Engine engine) {
  return bound_value(row.values()[index], row.table().columns[index], engine);
}

std::string merge_insert_sql(const db::Table& table, const std::vector<size_t>& columns) {
  std::string names, values;
  for (size_t i : columns) {
    names += (names.empty() ? "" : ", ") + db::quote_identifier(table.columns[i].name);
    values += (values.empty() ? ":p" : ", :p") + std::to_string(i);
  }
  const std::string into = "INSERT INTO " + db::quote_identifier(table.name);
  return columns.empty() ? into + " DEFAULT VALUES"
                         : into + " (" + names + ") VALUES (" + values + ")";
}

bool merge_table_has_id(const db::Table& table) {
  return has_id_column(table);
}

void insert_merge_row(db::UnitOfWork& uow, MergeRow& row) {
  const db::Table& table = row.table();
  const db::Engine engine = uow.database().engine();
  const std::vector<size_t> columns = merge_insert_columns(row);
  db::Params params;
  for (size_t i : columns) {
    params.emplace_back("p" + std::to_string(i), merge_bound_value(row, i, engine));
  }
  const std::string sql = merge_insert_sql(table, columns);
  if (!has_id_column(table)) {
    db::execute(uow, sql, params);
    return;
  }
  std::vector<db::Row> returned = db::query(uow, sql + " RETURNING id", params);
  if (returned.empty()) throw std::runtime_error("insert into " + table.name + " returned no id");
  if (auto id = returned.front().integer("id")) row.set("id", *id);
}

void update_merge_row(db::UnitOfWork& uow, const MergeRow& row) {
  const db::Table& table = row.table();
  const db::Engine engine = uow.database().engine();
  std::string sets;
  db::Params params;
  for (size_t i = 0; i < table.columns.size(); ++i) {
    const db::Column& column = table.columns[i];
    if (column.name == "id") continue;
    const std::string name = "p" + std::to_string(i);
    sets += (sets.empty() ? "" : ", ") + db::quote_identifier(column.name) + " = :" + name;
    params.emplace_back(name, bound_value(row.values()[i], column, engine));
  }
  std::optional<int64_t> id = row.integer("id");
  if (!id) throw std::invalid_argument("update of a " + table.name + " row without an id");
  if (sets.empty()) return;
  params.emplace_back("id", *id);
  db::execute(uow,
              "UPDATE " + db::quote_identifier(table.name) + " SET " + sets + " WHERE id = :id",
              params);
}

}  // namespace tarvo::backup
